#pragma once

// The scripts that move one room atomically. Every key a script touches is passed in KEYS
// and shares the room's hash tag, as Redis Cluster requires.
namespace fernpaste::relayd::redis::scripts {

// KEYS room, claim. ARGV owner, tag salt, now, ttl, claim ttl, read key hash, upload key hash.
// 1: the code is ours.
// The claim is taken as SET NX would, except that a resting code counts as taken until the
// time written in it, so the rest follows the store's clock.
inline constexpr const char* create = R"lua(
local claim = redis.call('GET', KEYS[2])
if claim then
  if claim == 'live' then return 0 end
  local untilMs = tonumber(string.sub(claim, 3))
  if untilMs and untilMs > tonumber(ARGV[3]) then return 0 end
end
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('SET', KEYS[2], 'live', 'PX', ARGV[5])
redis.call('HSET', KEYS[1], 'o', ARGV[1], 's', ARGV[2], 'r', 1, 'l', 0, 't', ARGV[3],
           'cr', ARGV[3], 'rk', ARGV[6], 'uk', ARGV[7])
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return 1
)lua";

// KEYS room, image, b64, claim. ARGV now, ttl, claim ttl, the image version the caller holds,
// use ('r' read, 'u' upload, '' any), the hash of the key shown ('' none).
// Nothing when there is no room or the key does not open it; else {fields, bytes, base64,
// keyed + 2 * locked now}, the bytes only when the caller's version is not the room's latest
// and they were not dropped (field 'dr').
// Hashes are compared here, not keys: their timing says nothing useful about a key.
inline constexpr const char* snapshot = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return false end
local flags = 0
if ARGV[5] ~= '' then
  local held = redis.call('HMGET', KEYS[1], ARGV[5] == 'u' and 'uk' or 'rk', 'lk')
  if ARGV[6] ~= '' then
    if not held[1] or held[1] == '' or held[1] ~= ARGV[6] then return false end
    flags = 1
    if ARGV[5] == 'r' and not held[2] then
      redis.call('HSET', KEYS[1], 'lk', '1')
      flags = 3
    end
  elseif ARGV[5] == 'r' and held[2] then
    return false
  end
end
-- A locked room lives by its receiver's keyed reads only.
if ARGV[5] == '' or (ARGV[5] == 'r' and flags > 0) or redis.call('HEXISTS', KEYS[1], 'lk') == 0 then
  redis.call('HSET', KEYS[1], 't', ARGV[1])
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  redis.call('PEXPIRE', KEYS[2], ARGV[2])
  redis.call('PEXPIRE', KEYS[3], ARGV[2])
  redis.call('PEXPIRE', KEYS[4], ARGV[3])
end
local fields = redis.call('HGETALL', KEYS[1])
local at = redis.call('HGET', KEYS[1], 'a')
if not at or redis.call('HEXISTS', KEYS[1], 'dr') == 1 or
   redis.call('HGET', KEYS[1], 's') .. ':' .. at == ARGV[4] then
  return {fields, false, false, flags}
end
return {fields, redis.call('GET', KEYS[2]), redis.call('GET', KEYS[3]), flags}
)lua";

// KEYS room, image, b64, claim. ARGV now, ttl, claim ttl, '1' when a stream carried the read
// key. Marks a listened room as used; a locked room only by its keyed streams.
inline constexpr const char* touch = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
if ARGV[4] ~= '1' and redis.call('HEXISTS', KEYS[1], 'lk') == 1 then return 0 end
redis.call('HSET', KEYS[1], 't', ARGV[1])
redis.call('PEXPIRE', KEYS[1], ARGV[2])
redis.call('PEXPIRE', KEYS[2], ARGV[2])
redis.call('PEXPIRE', KEYS[3], ARGV[2])
redis.call('PEXPIRE', KEYS[4], ARGV[3])
return 1
)lua";

// KEYS room, image, b64. ARGV the `at` the caller read ('' for no image), mime, size,
// hosted status ('+' and the text, or ''), hosted id, owner, cost, wall time, bytes,
// base64, '1' when there is base64, ttl, now.
// {1, at, old hosted id, salt}; {0}: no room; {-1}: the image changed since the caller read it.
inline constexpr const char* put = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return {0} end
local current = redis.call('HGET', KEYS[1], 'a') or ''
if current ~= ARGV[1] then return {-1} end
local oldHosted = redis.call('HGET', KEYS[1], 'h') or ''
local at = math.max(tonumber(ARGV[8]), tonumber(redis.call('HGET', KEYS[1], 'l')) + 1)
redis.call('HDEL', KEYS[1], 'hs', 'hu', 'he', 'h', 'dr')
redis.call('HSET', KEYS[1], 'm', ARGV[2], 'z', ARGV[3], 'a', at, 'l', at, 'io', ARGV[6],
           'c', ARGV[7])
if redis.call('HEXISTS', KEYS[1], 'lk') == 0 then redis.call('HSET', KEYS[1], 't', ARGV[13]) end
if ARGV[4] ~= '' then redis.call('HSET', KEYS[1], 'hs', string.sub(ARGV[4], 2)) end
if ARGV[5] ~= '' then redis.call('HSET', KEYS[1], 'h', ARGV[5]) end
redis.call('HINCRBY', KEYS[1], 'r', 1)
redis.call('SET', KEYS[2], ARGV[9], 'PX', ARGV[12])
if ARGV[11] == '1' then
  redis.call('SET', KEYS[3], ARGV[10], 'PX', ARGV[12])
else
  redis.call('DEL', KEYS[3])
end
redis.call('PEXPIRE', KEYS[1], ARGV[12])
return {1, at, oldHosted, redis.call('HGET', KEYS[1], 's')}
)lua";

// KEYS room, image, b64. ARGV at. Drops both copies of the bytes of the image at `at` (the
// image and its base64 text), keeping its record; marks it dropped ('dr').
// {payer, cost, hosted id} of what went; nothing when that image is not the latest, or went.
inline constexpr const char* dropBytes = R"lua(
local held = redis.call('HMGET', KEYS[1], 'a', 'io', 'c', 'h', 'dr')
if not held[1] or held[1] ~= ARGV[1] or held[5] then return false end
redis.call('DEL', KEYS[2], KEYS[3])
redis.call('HSET', KEYS[1], 'dr', '1', 'c', 0)
redis.call('HDEL', KEYS[1], 'h')
return {held[2] or '', held[3] or '0', held[4] or ''}
)lua";

// KEYS room. ARGV at, status, url and error ('+' and the text, or '' for none).
// The room's fields after the move, or nothing when the image at `at` is not the latest.
inline constexpr const char* archive = R"lua(
if redis.call('HGET', KEYS[1], 'a') ~= ARGV[1] then return false end
redis.call('HSET', KEYS[1], 'hs', ARGV[2])
if ARGV[3] ~= '' then redis.call('HSET', KEYS[1], 'hu', string.sub(ARGV[3], 2))
else redis.call('HDEL', KEYS[1], 'hu') end
if ARGV[4] ~= '' then redis.call('HSET', KEYS[1], 'he', string.sub(ARGV[4], 2))
else redis.call('HDEL', KEYS[1], 'he') end
redis.call('HINCRBY', KEYS[1], 'r', 1)
return redis.call('HGETALL', KEYS[1])
)lua";

// KEYS room, image, b64, claim. ARGV last use at or before which the room counts as idle
// ('' to remove it whatever its use), rest until, rest (ms).
// {owner, image owner, cost, hosted id} of the room removed; nothing when there is no room;
// the last use when the room is still in use.
inline constexpr const char* remove = R"lua(
local held = redis.call('HMGET', KEYS[1], 'o', 'io', 'c', 'h', 't')
if not held[1] then return false end
if ARGV[1] ~= '' and tonumber(held[5]) > tonumber(ARGV[1]) then return tonumber(held[5]) end
redis.call('DEL', KEYS[1], KEYS[2], KEYS[3])
redis.call('SET', KEYS[4], 'r:' .. ARGV[2], 'PX', ARGV[3])
return {held[1], held[2] or '', held[3] or '0', held[4] or ''}
)lua";

// KEYS room, image. ARGV hosted id, the image version the caller holds.
// {mime, version, bytes or nothing} while the room's latest image is that hosted copy.
inline constexpr const char* hosted = R"lua(
local held = redis.call('HMGET', KEYS[1], 'h', 'hs', 'm', 's', 'a', 'dr')
if held[1] ~= ARGV[1] or held[2] ~= 'completed' or held[6] then return false end
local version = held[4] .. ':' .. held[5]
if version == ARGV[2] then return {held[3], version, false} end
return {held[3], version, redis.call('GET', KEYS[2])}
)lua";

// KEYS room, claim. Gives back a code claimed for a room the accounts then refused.
inline constexpr const char* unclaim = R"lua(
redis.call('DEL', KEYS[1], KEYS[2])
return 1
)lua";

// The accounts: every count that spans rooms, in one slot of their own ({fp-accounts}), each
// kept beside the list of rooms it counts, so a count can only be as wrong as that list and
// the idle sweep corrects the list from the rooms that really exist.
//   rooms (sorted set of codes by last use as last seen), owner (hash code -> client),
//   owner-rooms (hash client -> rooms), cost (hash code -> stored bytes), payer (hash code ->
//   whose share those bytes count against), bytes (total), owner-bytes (hash client -> bytes).

// KEYS rooms, owner, owner-rooms. ARGV code, owner, now, most rooms, most per owner (0: none).
// {1, rooms}: admitted; {-1}: the relay is full; {-2}: the owner's share is.
inline constexpr const char* admit = R"lua(
local rooms = redis.call('ZCARD', KEYS[1])
if redis.call('ZSCORE', KEYS[1], ARGV[1]) then return {1, rooms} end
if rooms >= tonumber(ARGV[4]) then return {-1} end
local mine = tonumber(redis.call('HGET', KEYS[3], ARGV[2]) or '0')
if tonumber(ARGV[5]) > 0 and mine >= tonumber(ARGV[5]) then return {-2} end
redis.call('ZADD', KEYS[1], ARGV[3], ARGV[1])
redis.call('HSET', KEYS[2], ARGV[1], ARGV[2])
redis.call('HINCRBY', KEYS[3], ARGV[2], 1)
return {1, rooms + 1}
)lua";

// KEYS rooms, owner, owner-rooms, cost, payer, bytes, owner-bytes. ARGV code.
// Takes the room and everything it held out of the counts. {rooms, bytes} after.
inline constexpr const char* release = R"lua(
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then
  return {redis.call('ZCARD', KEYS[1]), redis.call('GET', KEYS[6]) or '0'}
end
redis.call('ZREM', KEYS[1], ARGV[1])
local owner = redis.call('HGET', KEYS[2], ARGV[1])
if owner then
  if redis.call('HINCRBY', KEYS[3], owner, -1) <= 0 then redis.call('HDEL', KEYS[3], owner) end
end
local cost = tonumber(redis.call('HGET', KEYS[4], ARGV[1]) or '0')
local payer = redis.call('HGET', KEYS[5], ARGV[1])
if cost > 0 then
  redis.call('DECRBY', KEYS[6], cost)
  if payer and redis.call('HINCRBY', KEYS[7], payer, -cost) <= 0 then
    redis.call('HDEL', KEYS[7], payer)
  end
end
redis.call('HDEL', KEYS[2], ARGV[1])
redis.call('HDEL', KEYS[4], ARGV[1])
redis.call('HDEL', KEYS[5], ARGV[1])
return {redis.call('ZCARD', KEYS[1]), redis.call('GET', KEYS[6]) or '0'}
)lua";

// KEYS rooms, cost, payer, bytes, owner-bytes. ARGV code, payer, cost, most bytes, most per
// payer (0: none), and the payer and cost expected now ('' and '': whatever they are).
// Makes `cost` bytes paid by `payer` the room's stored bytes in place of what it held.
// {1, total, cost before, payer before}; {0}: the room is not counted (gone); {-1}: the
// relay is full; {-2}: the payer's share is; {-3}: the room's bytes are not the expected.
inline constexpr const char* charge = R"lua(
if not redis.call('ZSCORE', KEYS[1], ARGV[1]) then return {0} end
local oldCost = tonumber(redis.call('HGET', KEYS[2], ARGV[1]) or '0')
local oldPayer = redis.call('HGET', KEYS[3], ARGV[1]) or ''
if ARGV[6] ~= '' and (oldPayer ~= ARGV[6] or oldCost ~= tonumber(ARGV[7])) then return {-3} end
local cost = tonumber(ARGV[3])
local total = tonumber(redis.call('GET', KEYS[4]) or '0') - oldCost + cost
if cost > oldCost and total > tonumber(ARGV[4]) then return {-1} end
local mine = tonumber(redis.call('HGET', KEYS[5], ARGV[2]) or '0') + cost
if oldPayer == ARGV[2] then mine = mine - oldCost end
if tonumber(ARGV[5]) > 0 and cost > 0 and mine > tonumber(ARGV[5]) then return {-2} end
redis.call('SET', KEYS[4], total)
if oldCost > 0 and oldPayer ~= '' then
  if redis.call('HINCRBY', KEYS[5], oldPayer, -oldCost) <= 0 then
    redis.call('HDEL', KEYS[5], oldPayer)
  end
end
if cost > 0 then
  redis.call('HINCRBY', KEYS[5], ARGV[2], cost)
  redis.call('HSET', KEYS[2], ARGV[1], cost)
  redis.call('HSET', KEYS[3], ARGV[1], ARGV[2])
else
  redis.call('HDEL', KEYS[2], ARGV[1])
  redis.call('HDEL', KEYS[3], ARGV[1])
end
return {1, total, oldCost, oldPayer}
)lua";

} // namespace fernpaste::relayd::redis::scripts

// Fernpaste phone page: sends images, one at a time and in order, into the room whose code
// the computer shows. Works with the plain form when this script does not run. When the
// room's link carries a room key ("#…k=KEY"), each image is sealed for the computer first
// (seal.js): the relay carries it without being able to read it.
'use strict';

(function () {
  var MAX_BYTES = 8 * 1024 * 1024; // the relay's image cap
  var MAX_SIDE = 4096;             // the computer scales to this anyway
  var HEADER_BYTES = 256 * 1024;   // enough for EXIF with its thumbnail, or a HEIF's meta box
  var FETCH_WAIT_MS = 20000;       // how long one image may wait for the computer to take it

  var TEXTS = {
    zh: {
      lead: '把手机上的图片发到电脑的剪贴板。',
      code: '电脑上显示的配对码',
      pick: '选择图片（可多选）',
      camera: '拍照发送',
      send: '发送',
      other: 'English',
      chosen: '已选择 {n} 张图片',
      needCode: '请输入电脑上显示的 6 位配对码。',
      needFile: '请先选择图片。',
      queued: '排队中',
      scaling: '正在缩小图片…',
      sealing: '正在加密…',
      sealFailed: '无法加密这张图片，未发送。',
      uploading: '正在上传…',
      delivering: '已上传，等待电脑接收…',
      sent: '已发送',
      slow: '已上传到中继，电脑还没有取走；它连上后会收到。',
      offline: '电脑现在没有连接：图片已保存在房间里，电脑连接后会收到。',
      badCode: '配对码错误或已过期，请查看电脑上的新配对码。',
      tooLarge: '图片太大，无法发送。',
      notImage: '这不是图片。',
      busy: '中继繁忙，请稍后再试。',
      network: '网络连接失败，请检查网络后重试。',
      failed: '发送失败（{status}）。',
      skipped: '未发送。',
      rescan: '请重新扫描电脑上的二维码，然后再发送。',
      target: '图片将发送到配对码 {code} 的电脑。',
      sharedTarget: '分享的 {n} 张图片将发送到配对码 {code} 的电脑。',
      switchQuestion: '这个链接属于另一台电脑（配对码 {link}）。这部手机现在发送到配对码 {saved}。要改为发送到 {link} 吗？',
      switchYes: '改为发送到 {link}',
      switchNo: '继续发送到 {saved}'
    },
    en: {
      lead: 'Send images from this phone to the computer\u2019s clipboard.',
      code: 'Pairing code shown on the computer',
      pick: 'Choose images',
      camera: 'Take a photo',
      send: 'Send',
      other: '中文',
      chosen: '{n} image(s) chosen',
      needCode: 'Enter the 6-digit code shown on the computer.',
      needFile: 'Choose an image first.',
      queued: 'Waiting',
      scaling: 'Scaling down\u2026',
      sealing: 'Encrypting\u2026',
      sealFailed: 'Could not encrypt this image; not sent.',
      uploading: 'Uploading\u2026',
      delivering: 'Uploaded, waiting for the computer\u2026',
      sent: 'Sent',
      slow: 'Uploaded to the relay; the computer has not taken it yet and will when it connects.',
      offline: 'The computer is not connected right now: the image is kept in the room and arrives when it connects.',
      badCode: 'Wrong or expired code: check the new code on the computer.',
      tooLarge: 'The image is too large to send.',
      notImage: 'This is not an image.',
      busy: 'The relay is busy; try again later.',
      network: 'Network error; check the connection and try again.',
      failed: 'Upload failed ({status}).',
      skipped: 'Not sent.',
      rescan: 'Scan the code on the computer again, then send.',
      target: 'Images go to the computer showing code {code}.',
      sharedTarget: 'The {n} shared image(s) go to the computer showing code {code}.',
      switchQuestion: 'This link is for another computer (code {link}). This phone sends to code {saved}. Send to {link} instead?',
      switchYes: 'Send to {link}',
      switchNo: 'Keep sending to {saved}'
    }
  };

  var form = document.getElementById('send');
  var codeInput = document.getElementById('code');
  var fileInput = document.getElementById('file');
  var cameraInput = document.getElementById('camera');
  var submit = document.getElementById('submit');
  var results = document.getElementById('results');
  var langButton = document.getElementById('lang');
  var target = document.getElementById('target');
  var switchBox = document.getElementById('switch');
  var switchYes = document.getElementById('switch-yes');
  var switchNo = document.getElementById('switch-no');
  var lang = chooseLanguage();
  var busy = false;

  var CODE = /^\d{6}$/;
  var KEY = /^[A-Za-z0-9._~+\/=-]{16,256}$/;
  var ROOM_STORE = 'fp_room';
  var SHARED = 'fernpaste-shared'; // the service worker's name for images from the share sheet

  function chooseLanguage() {
    var stored = null;
    try { stored = localStorage.getItem('fp_lang'); } catch (e) { /* storage off */ }
    if (stored === 'zh' || stored === 'en') return stored;
    var wanted = (navigator.languages && navigator.languages[0]) || navigator.language || '';
    return /^en\b/i.test(wanted) ? 'en' : 'zh';
  }

  function text(key, values) {
    var s = TEXTS[lang][key];
    Object.keys(values || {}).forEach(function (k) { s = s.split('{' + k + '}').join(values[k]); });
    return s;
  }

  function applyLanguage() {
    document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
    Array.prototype.forEach.call(document.querySelectorAll('[data-text]'), function (el) {
      el.textContent = text(el.getAttribute('data-text'));
    });
    langButton.textContent = text('other');
    Array.prototype.forEach.call(results.children, function (row) { row.render(); });
    showTarget();
    showSwitch();
  }

  // A room is its code and the keys its pairing link carries after '#': key=value pairs
  // joined by '&', 's' the upload key (sent with each image) and 'k' kept for the room too.
  function makeRoom(code, keys) {
    return { code: code, s: keys.s || '', k: keys.k || '' };
  }

  function linkKeys(fragment) {
    var keys = {};
    fragment.replace(/^#/, '').split('&').forEach(function (pair) {
      var at = pair.indexOf('=');
      var name = pair.slice(0, at);
      var value = null;
      try { value = decodeURIComponent(pair.slice(at + 1)); } catch (e) { /* not a key */ }
      if (at > 0 && (name === 's' || name === 'k') && value !== null && KEY.test(value)) {
        keys[name] = value;
      }
    });
    return keys;
  }

  function linkRoom() {
    var match = /^\/p\/(\d{6})\/?$/.exec(location.pathname);
    return match ? makeRoom(match[1], linkKeys(location.hash)) : null;
  }

  // The room is remembered only once an image went there, so that opening a link never
  // re-points this phone by itself.
  function rememberedRoom() {
    var stored = null;
    try { stored = JSON.parse(localStorage.getItem(ROOM_STORE) || 'null'); } catch (e) { /* none */ }
    if (!stored || typeof stored !== 'object' || !CODE.test(stored.code)) return null;
    var keys = {};
    ['s', 'k'].forEach(function (name) {
      if (typeof stored[name] === 'string' && KEY.test(stored[name])) keys[name] = stored[name];
    });
    return makeRoom(stored.code, keys);
  }

  function rememberRoom(sentTo) {
    saved = sentTo;
    try { localStorage.setItem(ROOM_STORE, JSON.stringify(sentTo)); } catch (e) { /* storage off */ }
  }

  // The keys belong to their room only: a code typed by hand goes alone.
  function roomFor(code) {
    var known = [room, saved, offered];
    for (var i = 0; i < known.length; i++) {
      if (known[i] && known[i].code === code) return known[i];
    }
    return makeRoom(code, {});
  }

  // Where a tap on Send goes, said before it happens.
  function showTarget() {
    var code = codeInput.value.trim();
    target.hidden = !CODE.test(code);
    if (target.hidden) return;
    target.textContent = shared.length ? text('sharedTarget', { n: shared.length, code: code })
                                       : text('target', { code: code });
  }

  function showSwitch() {
    switchBox.hidden = !offered;
    if (!offered) return;
    var values = { link: offered.code, saved: room.code };
    document.getElementById('switch-question').textContent = text('switchQuestion', values);
    switchYes.textContent = text('switchYes', values);
    switchNo.textContent = text('switchNo', values);
  }

  // One row per image: its name, an upload bar and its result.
  function addRow(name) {
    var row = document.createElement('li');
    var title = document.createElement('div');
    var bar = document.createElement('progress');
    var state = document.createElement('div');
    title.className = 'name';
    title.textContent = name;
    state.className = 'state';
    bar.max = 1;
    bar.value = 0;
    row.appendChild(title);
    row.appendChild(bar);
    row.appendChild(state);
    row.key = 'queued';
    row.values = null;
    row.render = function () { state.textContent = text(row.key, row.values); };
    row.set = function (key, kind, values) {
      row.key = key;
      row.values = values || null;
      row.className = kind || 'waiting';
      row.render();
    };
    row.progress = function (fraction) {
      if (fraction === null) bar.removeAttribute('value');
      else bar.value = fraction;
    };
    row.done = function () { bar.hidden = true; };
    row.set('queued');
    results.appendChild(row);
    return row;
  }

  function decode(file) {
    if (typeof createImageBitmap !== 'function') return Promise.reject(new Error('no decoder'));
    return createImageBitmap(file, { imageOrientation: 'from-image' }).catch(function (error) {
      if (error && error.name === 'TypeError') return createImageBitmap(file);
      throw error;
    });
  }

  function toJpeg(canvas, quality) {
    return new Promise(function (resolve) { canvas.toBlob(resolve, 'image/jpeg', quality); });
  }

  // The header holds the size: a file within the caps goes at once, never decoded. Those
  // it does not settle are decoded, as a decoder is what tells. `cap` is the relay's, less
  // what sealing adds.
  function prepare(file, row, cap) {
    return Promise.resolve().then(function () {
      return file.slice(0, HEADER_BYTES).arrayBuffer().then(imageHeader);
    }).catch(function () { return null; }).then(function (info) {
      if (info && file.size <= cap && Math.max(info.width, info.height) <= MAX_SIDE) return file;
      return decodeAndPrepare(file, row, cap);
    });
  }

  // An image over the cap or the size the computer keeps is drawn upright at most
  // MAX_SIDE on its longer side and sent as JPEG; anything else goes as it is.
  function decodeAndPrepare(file, row, cap) {
    return decode(file).then(function (bitmap) {
      var longer = Math.max(bitmap.width, bitmap.height);
      if (file.size <= cap && longer <= MAX_SIDE) {
        if (bitmap.close) bitmap.close();
        return file;
      }
      row.set('scaling');
      var scale = Math.min(1, MAX_SIDE / longer);
      var canvas = document.createElement('canvas');
      canvas.width = Math.max(1, Math.round(bitmap.width * scale));
      canvas.height = Math.max(1, Math.round(bitmap.height * scale));
      var context = canvas.getContext('2d');
      context.imageSmoothingQuality = 'high';
      context.drawImage(bitmap, 0, 0, canvas.width, canvas.height);
      if (bitmap.close) bitmap.close();
      var qualities = [0.92, 0.85, 0.75];
      function attempt(i) {
        return toJpeg(canvas, qualities[i]).then(function (blob) {
          if (blob && blob.size > cap && i + 1 < qualities.length) return attempt(i + 1);
          return blob || file;
        });
      }
      return attempt(0);
    }, function () {
      return file; // a type this browser cannot draw: the relay judges it
    });
  }

  var sealer = null;
  function loadSealer() {
    if (!sealer) sealer = import('/seal.js');
    return sealer;
  }

  // The image sealed for the room's computer, as the blob to upload. The relay cannot judge
  // what it cannot read, so the page refuses here what it would refuse.
  function sealed(to, blob, cap, row) {
    if (blob.size > cap) return Promise.reject(new Error('tooLarge'));
    return Promise.all([loadSealer(), blob.arrayBuffer()]).then(function (loaded) {
      var seal = loaded[0];
      var bytes = new Uint8Array(loaded[1]);
      if (!seal.looksLikeImage(bytes)) throw new Error('notImage');
      row.set('sealing');
      var type = /^[\x21-\x7e]{1,55}$/.test(blob.type) ? blob.type : 'application/octet-stream';
      return seal.sealBlob(seal.keyFromText(to.k), to.code, bytes, type);
    });
  }

  function upload(to, blob, row) {
    return new Promise(function (resolve) {
      var xhr = new XMLHttpRequest();
      xhr.open('POST', '/api/room/' + to.code + '/upload');
      xhr.setRequestHeader('Content-Type', blob.type || 'application/octet-stream');
      if (to.s) xhr.setRequestHeader('Authorization', 'Bearer ' + to.s);
      xhr.upload.onprogress = function (event) {
        row.progress(event.lengthComputable ? event.loaded / event.total : null);
      };
      xhr.onload = function () {
        var body = null;
        try { body = JSON.parse(xhr.responseText); } catch (e) { /* not JSON */ }
        resolve({ status: xhr.status, body: body });
      };
      xhr.onerror = xhr.ontimeout = function () { resolve({ status: 0, body: null }); };
      xhr.send(blob);
    });
  }

  function sleep(ms) { return new Promise(function (resolve) { setTimeout(resolve, ms); }); }

  // The computer fetches only the room's latest image, so the next one waits until it has
  // taken this one (or stops listening, or the wait runs out).
  function waitForFetch(code, at) {
    var deadline = Date.now() + FETCH_WAIT_MS;
    function check() {
      return fetch('/api/room/' + code + '/status', { cache: 'no-store' })
        .then(function (response) { return response.ok ? response.json() : null; })
        .catch(function () { return null; })
        .then(function (status) {
          if (status && status.fetchedAt >= at) return 'sent';
          if (status && !status.listening) return 'offline';
          if (Date.now() >= deadline) return 'slow';
          return sleep(250).then(check);
        });
    }
    return check();
  }

  function failure(status, body) {
    // The code alone no longer opens the room: only the key of a fresh scan does.
    if (status === 403 && body && body.error === 'rescan') return { key: 'rescan', stop: true };
    if (status === 404) return { key: 'badCode', stop: true };
    if (status === 413) return { key: 'tooLarge', stop: false };
    if (status === 415) return { key: 'notImage', stop: false };
    if (status === 429 || status === 503 || status === 507) return { key: 'busy', stop: true };
    if (status === 0) return { key: 'network', stop: true };
    return { key: 'failed', stop: false, values: { status: 'HTTP ' + status } };
  }

  // The blob to upload: the file, scaled if it must be, and sealed when the room has a key.
  // Sealing adds a little: the sealed payload must still fit the relay's cap.
  function readyToSend(to, file, row) {
    return to.k ? loadSealer().then(function (seal) {
      var cap = seal.largestSealable(MAX_BYTES, to.code.length);
      return prepare(file, row, cap).then(function (blob) { return sealed(to, blob, cap, row); });
    }) : prepare(file, row, MAX_BYTES);
  }

  // Sealing (and reading a header, or scaling) takes about the moment a person needs to
  // reach Send: chosen images are made ready for the room the field shows as soon as they
  // are chosen, and the tap sends what is ready. Nothing leaves the phone before the tap;
  // another room or another choice drops them.
  var EARLY_BYTES = 64 * 1024 * 1024;
  var QUIET_ROW = { set: function () {}, progress: function () {}, done: function () {} };
  var early = []; // { file, room, blob: a promise }

  function readyEarly() {
    var code = codeInput.value.trim();
    var to = CODE.test(code) ? roomFor(code) : null;
    var files = shared.concat(Array.prototype.slice.call(fileInput.files || []));
    if (busy || !to) {
      early = [];
      return;
    }
    var kept = [];
    var total = 0;
    files.forEach(function (file) {
      total += file.size;
      if (total > EARLY_BYTES || (file.type && !/^image\//.test(file.type))) return;
      var found = early.filter(function (e) { return e.file === file && e.room === to; })[0];
      if (!found) {
        found = { file: file, room: to, blob: readyToSend(to, file, QUIET_ROW) };
        found.blob.catch(function () { /* said when it is sent */ });
      }
      kept.push(found);
    });
    early = kept;
  }

  function takeEarly(to, file) {
    for (var i = 0; i < early.length; i++) {
      if (early[i].file === file && early[i].room === to) return early.splice(i, 1)[0].blob;
    }
    return null;
  }

  function sendOne(to, file, row) {
    if (file.type && !/^image\//.test(file.type)) {
      row.done();
      row.set('notImage', 'failed');
      return Promise.resolve(true);
    }
    var ready = takeEarly(to, file);
    if (ready && to.k) row.set('sealing');
    return (ready || readyToSend(to, file, row)).then(function (blob) {
      row.set('uploading');
      return upload(to, blob, row);
    }).then(function (answer) {
      row.progress(1);
      if (answer.status !== 201) {
        var why = failure(answer.status, answer.body);
        row.done();
        row.set(why.key, 'failed', why.values);
        return !why.stop;
      }
      rememberRoom(to);
      if (!answer.body || answer.body.listening !== true) {
        row.done();
        // An older relay says nothing about listening: then uploaded is all we know.
        row.set(answer.body && answer.body.listening === false ? 'offline' : 'sent',
          answer.body && answer.body.listening === false ? 'waiting' : 'sent');
        return true;
      }
      row.set('delivering');
      return waitForFetch(to.code, answer.body.at).then(function (result) {
        row.done();
        row.set(result, result === 'sent' ? 'sent' : 'waiting');
        return true;
      });
    }, function (error) {
      // Not sealed: this image is not sent at all, never sent readable instead.
      row.done();
      var why = error && (error.message === 'tooLarge' || error.message === 'notImage');
      row.set(why ? error.message : 'sealFailed', 'failed');
      return true;
    });
  }

  function sendAll(to, files) {
    busy = true;
    submit.disabled = true;
    results.textContent = '';
    var rows = files.map(function (file) { return addRow(file.name || 'image'); });
    var chain = Promise.resolve(true);
    files.forEach(function (file, i) {
      chain = chain.then(function (goOn) {
        if (!goOn) {
          rows[i].done();
          rows[i].set('skipped', 'failed');
          return false;
        }
        return sendOne(to, file, rows[i]);
      });
    });
    return chain.then(function () {
      early = [];
      busy = false;
      submit.disabled = false;
      fileInput.value = '';
      cameraInput.value = '';
      dropShared();
      showChosen();
    });
  }

  // Images from the share sheet: the service worker kept them, in order, until this page
  // shows where they go and the user sends them.
  function takeShared() {
    if (!/^\?shared=\d+$/.test(location.search) || !window.caches) return Promise.resolve();
    return caches.open(SHARED).then(function (cache) {
      return cache.keys().then(function (requests) {
        return Promise.all(requests.map(function (request) {
          return cache.match(request).then(function (response) {
            return response.blob().then(function (blob) {
              var name = '';
              try { name = decodeURIComponent(response.headers.get('X-Name') || ''); } catch (e) { /* none */ }
              var index = Number(/(\d+)$/.exec(new URL(request.url).pathname)[1]);
              return { index: index, file: new File([blob], name || 'image', { type: blob.type }) };
            });
          });
        }));
      });
    }).then(function (items) {
      items.sort(function (a, b) { return a.index - b.index; });
      shared = items.map(function (item) { return item.file; });
      showChosen();
    }).catch(function () { /* nothing kept */ });
  }

  function dropShared() {
    if (!shared.length) return;
    shared = [];
    if (window.caches) caches.delete(SHARED).catch(function () { /* gone already */ });
    history.replaceState(null, '', '/');
  }

  function showChosen() {
    var n = (fileInput.files ? fileInput.files.length : 0) + shared.length;
    var label = document.querySelector('label[for="file"]');
    label.textContent = n ? text('chosen', { n: n }) : text('pick');
    showTarget();
    readyEarly();
  }

  function message(key) {
    results.textContent = '';
    var row = addRow('');
    row.done();
    row.set(key, 'failed');
  }

  document.documentElement.className = 'js';
  fileInput.multiple = true;
  fileInput.required = false;
  langButton.hidden = false;
  document.querySelector('label[for="camera"]').hidden = false;
  // The page before this one kept the room in a cookie of its own; nothing reads it now.
  document.cookie = 'fp_room=; Path=/; Max-Age=0; SameSite=Strict';
  var shared = [];
  var saved = rememberedRoom();
  var link = linkRoom();
  var room = saved;    // where this page sends: the room the code field shows
  var offered = null;  // another room's link, waiting for the user's yes
  if (link && saved && link.code !== saved.code) {
    offered = link;
  } else if (link && (link.s || !saved)) {
    room = link;
  }
  if (room) codeInput.value = room.code;
  applyLanguage();
  takeShared();

  langButton.addEventListener('click', function () {
    lang = lang === 'zh' ? 'en' : 'zh';
    try { localStorage.setItem('fp_lang', lang); } catch (e) { /* storage off */ }
    applyLanguage();
    showChosen();
  });
  fileInput.addEventListener('change', showChosen);
  codeInput.addEventListener('input', function () {
    showTarget();
    readyEarly();
  });
  switchYes.addEventListener('click', function () {
    room = offered;
    offered = null;
    codeInput.value = room.code;
    showSwitch();
    showTarget();
    readyEarly();
  });
  switchNo.addEventListener('click', function () {
    offered = null;
    showSwitch();
    // The other room's link leaves the address bar, so a reload does not ask again.
    history.replaceState(null, '', '/' + location.search);
  });
  cameraInput.addEventListener('change', function () {
    if (cameraInput.files && cameraInput.files.length && !busy) {
      submitFiles(shared.concat(Array.prototype.slice.call(fileInput.files || []),
        [cameraInput.files[0]]));
    }
  });

  function submitFiles(files) {
    var code = codeInput.value.trim();
    if (!CODE.test(code)) { message('needCode'); codeInput.focus(); return; }
    if (!files.length) { message('needFile'); return; }
    room = roomFor(code);
    sendAll(room, files);
  }

  form.addEventListener('submit', function (event) {
    event.preventDefault();
    if (busy) return;
    var files = shared.concat(Array.prototype.slice.call(fileInput.files || []));
    if (cameraInput.files && cameraInput.files.length) files = files.concat([cameraInput.files[0]]);
    submitFiles(files);
  });

  if ('serviceWorker' in navigator) {
    navigator.serviceWorker.register('/sw.js', { scope: '/' }).catch(function () { /* not installable here */ });
  }
})();

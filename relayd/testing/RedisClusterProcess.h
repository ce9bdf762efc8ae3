#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace fernpaste::relayd {

// A Redis Cluster of private redis-server children on free loopback ports: `primaries`
// primaries with one replica each, made into a cluster by `redis-cli --cluster create`, a
// node timeout of one second so a failover is quick, nothing saved to disk. The destructor
// stops every node by its process id and reaps it. Errors throw std::runtime_error.
class RedisClusterProcess {
public:
    explicit RedisClusterProcess(int primaries = 3);
    ~RedisClusterProcess();
    RedisClusterProcess(const RedisClusterProcess&) = delete;
    RedisClusterProcess& operator=(const RedisClusterProcess&) = delete;

    // The first node, as relayd's seed.
    std::string url() const;
    const std::vector<int>& ports() const { return ports_; }
    // The port of the live primary that holds the key's slot, as a live node sees it; 0 when
    // none does.
    int primaryOf(const std::string& key) const;
    // Resharding one slot by hand, as redis-cli --cluster reshard does: `migrate` marks the
    // slot migrating and importing and moves its keys (from then on the old primary answers
    // ASK for them); `settle` gives the slot to the new primary (from then on, MOVED).
    void migrate(int slot, int fromPort, int toPort);
    void settle(int slot, int toPort);
    // Kills one node at once (SIGKILL), as a crashed machine would go.
    void kill(int port);
    std::string cli(int port, const std::vector<std::string>& args) const;

private:
    void waitHealthy() const;
    int anyLivePort() const;

    std::string dir_;
    std::vector<int> ports_;
    std::vector<pid_t> pids_;
};

} // namespace fernpaste::relayd

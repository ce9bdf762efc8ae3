/*
 * Runs a real Redis Cluster for tests and reshapes it while it runs. The constructor spawns the
 * nodes, waits until each answers PING, has redis-cli join them and then waits until the cluster
 * is healthy. Later calls work by sending commands through redis-cli and reading its text. ports_
 * and pids_ are parallel lists: the same index means the same node, and a process id of -1 marks
 * one that was killed. For resharding, migrate() comes before settle() on the same slot.
 */
#include "relayd/testing/RedisClusterProcess.h"

#include "relayd/redis/RedisSlot.h"
#include "relayd/testing/RedisServerProcess.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fernpaste::relayd {

namespace {

using Clock = std::chrono::steady_clock;

// Tries a real bind on loopback and closes the socket again, so the port is left for redis-server.
// If no socket could be made, the bind fails as well and the answer is false.
bool bindable(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// A port free for the node and for its cluster bus (the port + 10000).
int freeNodePort(std::vector<int>& taken) {
    std::random_device device;
    // The upper end leaves room for the bus port: 50000 + 10000 is 60000, still below the limit of
    // 65535.
    std::uniform_int_distribution<int> pick(20000, 50000);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(device);
        if (std::find(taken.begin(), taken.end(), port) == taken.end() && bindable(port) &&
            bindable(port + 10000)) {
            // A node spawned a moment ago may not have bound its port yet, so the bind test alone
            // could hand the same port out twice.
            taken.push_back(port);
            return port;
        }
    }
    throw std::runtime_error("no free port for a cluster node");
}

// Polls every 50 ms. The condition runs at least once, and the limit is looked at between calls,
// so a slow condition can overrun it.
bool until(const std::function<bool()>& ready, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

RedisClusterProcess::RedisClusterProcess(int primaries) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "fp-redis-cluster-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the cluster");
    }
    dir_ = pattern;
    std::vector<int> taken;
    // One replica for each primary: 3 primaries make 6 nodes.
    for (int i = 0; i < primaries * 2; ++i) {
        const int port = freeNodePort(taken);
        const std::string name = std::to_string(port);
        // The nodes share one folder, so each needs a cluster config file of its own, named by its
        // port.
        pids_.push_back(spawnQuietly(
            {"redis-server", "--port", name, "--bind", "127.0.0.1", "--cluster-enabled", "yes",
             "--cluster-config-file", dir_ + "/nodes-" + name + ".conf", "--cluster-node-timeout",
             "1000", "--save", "", "--appendonly", "no", "--dir", dir_, "--loglevel", "warning"}));
        ports_.push_back(port);
    }
    for (const int port : ports_) {
        // All nodes must answer before the create command, which connects to each of them.
        if (!until([&] { return cli(port, {"PING"}).starts_with("PONG"); },
                   std::chrono::seconds(10))) {
            throw std::runtime_error("a cluster node did not start");
        }
    }
    std::vector<std::string> create = {"--cluster", "create"};
    for (const int port : ports_) {
        create.push_back("127.0.0.1:" + std::to_string(port));
    }
    // With --cluster-yes redis-cli accepts its own layout instead of asking at a prompt.
    for (const std::string arg : {"--cluster-replicas", "1", "--cluster-yes"}) {
        create.push_back(arg);
    }
    const std::string made = runRedisCli(create);
    // runRedisCli returns text and no exit status, so success is read from the line that says
    // every slot has an owner.
    if (made.find("All 16384 slots covered") == std::string::npos) {
        throw std::runtime_error("redis-cli --cluster create failed:\n" + made);
    }
    waitHealthy();
}

RedisClusterProcess::~RedisClusterProcess() {
    for (const pid_t pid : pids_) {
        // A killed node has -1 here, and kill(-1, ...) would signal every process this user may
        // signal.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
    // The overload with an error code does not throw, as a destructor needs.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// Every node sees the whole cluster and every replica has its primary's data, so that a
// failover can promote it.
void RedisClusterProcess::waitHealthy() const {
    const bool healthy = until(
        [&] {
            for (const int port : ports_) {
                if (cli(port, {"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) {
                    return false;
                }
                const std::string replication = cli(port, {"INFO", "replication"});
                // A primary has no master link to check, so the second test applies to replicas
                // alone. One replica still syncing makes the whole round fail, and until() asks
                // again.
                if (replication.find("role:slave") != std::string::npos &&
                    replication.find("master_link_status:up") == std::string::npos) {
                    return false;
                }
            }
            return true;
        },
        std::chrono::seconds(30));
    if (!healthy) {
        throw std::runtime_error("the cluster did not become healthy");
    }
}

std::string RedisClusterProcess::url() const {
    return "redis://127.0.0.1:" + std::to_string(ports_.front());
}

std::string RedisClusterProcess::cli(int port, const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"-h", "127.0.0.1", "-p", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    return runRedisCli(all);
}

int RedisClusterProcess::anyLivePort() const {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        if (pids_[i] > 0) {
            return ports_[i];
        }
    }
    return 0;
}

// Asks one live node for its view of the cluster and looks for the slot range that holds the key.
// During a failover the answer can be 0 until a replica is promoted, so a caller may have to ask
// again.
int RedisClusterProcess::primaryOf(const std::string& key) const {
    const int slot = redis::slotOf(key);
    // CLUSTER NODES: id host:port@bus flags primary ping pong epoch link slot-ranges...
    std::istringstream lines(cli(anyLivePort(), {"CLUSTER", "NODES"}));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string id, address, flags, primary, ping, pong, epoch, link;
        fields >> id >> address >> flags >> primary >> ping >> pong >> epoch >> link;
        // Flags come joined, as in "myself,master", hence the substring search. A dead primary can
        // stay listed as "master,fail", and "fail?" marks a suspected one; both are passed over.
        if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) {
            continue;
        }
        std::string range;
        while (fields >> range) {
            // A range is "0-5460", or a single number such as "7", which is then both first and
            // last.
            const auto dash = range.find('-');
            const int first = std::stoi(range.substr(0, dash));
            const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
            if (slot >= first && slot <= last) {
                return std::stoi(address.substr(address.rfind(':') + 1));
            }
        }
    }
    return 0;
}

namespace {

// redis-cli ends its output with a line break, which must not become part of a node id passed on
// to another command.
std::string firstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace

void RedisClusterProcess::migrate(int slot, int fromPort, int toPort) {
    const std::string name = std::to_string(slot);
    const std::string from = firstLine(cli(fromPort, {"CLUSTER", "MYID"}));
    const std::string to = firstLine(cli(toPort, {"CLUSTER", "MYID"}));
    // The target is set to importing before the source starts to answer ASK, so that a redirected
    // client finds a node ready to serve the slot.
    cli(toPort, {"CLUSTER", "SETSLOT", name, "IMPORTING", from});
    cli(fromPort, {"CLUSTER", "SETSLOT", name, "MIGRATING", to});
    std::istringstream keys(cli(fromPort, {"CLUSTER", "GETKEYSINSLOT", name, "1000"}));
    // The empty argument stands where a single key would go, since the keys follow KEYS; then come
    // database 0 and a timeout of 5000 ms. One call moves at most the 1000 keys listed above.
    std::vector<std::string> move = {"MIGRATE", "127.0.0.1", std::to_string(toPort), "", "0",
                                     "5000",    "KEYS"};
    std::string key;
    while (std::getline(keys, key)) {
        if (!key.empty()) {
            move.push_back(key);
        }
    }
    // The fixed part has 7 entries. With no key after them MIGRATE would be refused, so an empty
    // slot skips it.
    if (move.size() > 7) {
        cli(fromPort, move);
    }
}

void RedisClusterProcess::settle(int slot, int toPort) {
    // The new owner first, as redis-cli does: it must own the slot before the old one
    // sends clients there.
    const std::string to = firstLine(cli(toPort, {"CLUSTER", "MYID"}));
    cli(toPort, {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to});
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        if (pids_[i] > 0 && ports_[i] != toPort) {
            cli(ports_[i], {"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", to});
        }
    }
}

void RedisClusterProcess::kill(int port) {
    for (std::size_t i = 0; i < ports_.size(); ++i) {
        if (ports_[i] == port && pids_[i] > 0) {
            ::kill(pids_[i], SIGKILL);
            int status = 0;
            ::waitpid(pids_[i], &status, 0);
            // The entry stays in the list so that the indexes still match ports_; -1 keeps later
            // calls away from the dead node.
            pids_[i] = -1;
        }
    }
}

} // namespace fernpaste::relayd

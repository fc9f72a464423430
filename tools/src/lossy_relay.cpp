/*
 * Forwards UDP datagrams between loopback clients and one upstream address, dropping a repeatable
 * share in each direction. One background thread, begun by start and ended by stop or the
 * destructor, owns the sockets and flows while it runs. Each client gets its own upstream socket,
 * so a reply's socket tells which client it belongs to. DropPattern decides the losses, and the
 * counters are shared with callers under a mutex.
 */
#include "sv-testclient/lossy_relay.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace sv::testclient {

namespace {

// Advances the caller's state in place, so equal seeds give equal drop sequences.
std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

DropPattern::DropPattern(double share, std::uint64_t seed, std::uint32_t block)
    : share_(std::clamp(share, 0.0, 1.0)), state_(seed), block_(std::max<std::uint32_t>(block, 1)) {
    // The share becomes a whole number of drops per block: 0.05 of a block of 100 gives 5. A small
    // share can round to zero, as 0.01 of a block of 10 does.
    drops_per_block_ = static_cast<std::uint32_t>(std::lround(share_ * block_));
    refill();
}

// Marks the exact number of drops and shuffles them, so the loss per full block is fixed and only
// the positions vary. The generator state carries on, so later blocks get new orders.
void DropPattern::refill() {
    current_.assign(block_, false);
    for (std::uint32_t i = 0; i < drops_per_block_; ++i) current_[i] = true;
    // Fisher-Yates with the seeded generator.
    for (std::uint32_t i = block_ - 1; i > 0; --i) {
        // j lies in 0 to i, so an entry may stay where it is.
        auto j = static_cast<std::uint32_t>(splitmix64(state_) % (i + 1));
        bool t = current_[i];
        current_[i] = current_[j];
        current_[j] = t;
    }
    position_ = 0;
}

bool DropPattern::next() {
    if (position_ == block_) refill();
    return current_[position_++];
}

std::unique_ptr<LossyRelay> LossyRelay::start(const RelayConfig& config, std::string* error) {
    if (!config.upstream.is_loopback() || !config.listen.is_loopback()) {
        if (error) *error = "the relay forwards between loopback addresses only";
        return nullptr;
    }
    auto sock = UdpSocket::bind(config.listen, error);
    if (!sock) return nullptr;
    auto local = sock->local_address();
    if (!local) {
        if (error) *error = "cannot read the relay's address";
        return nullptr;
    }
    std::unique_ptr<LossyRelay> relay(new LossyRelay(config, std::move(*sock), *local));
    // The thread holds a raw pointer to the heap object. This stays valid when the unique_ptr is
    // moved, and the destructor joins the thread before the members go away.
    relay->thread_ = std::thread([r = relay.get()] { r->run(); });
    return relay;
}

LossyRelay::LossyRelay(const RelayConfig& config, UdpSocket listen, SocketAddress listen_address)
    : config_(config),
      listen_(std::move(listen)),
      listen_address_(listen_address),
      drop_to_host_(config.to_host.drop_share, config.to_host.seed),
      drop_to_client_(config.to_client.drop_share, config.to_client.seed) {}

LossyRelay::~LossyRelay() { stop(); }

// May be called repeatedly, since joinable() is false after the first join. The thread notices the
// flag after its current pass or poll wait.
void LossyRelay::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
}

RelayCounters LossyRelay::counters() const {
    std::lock_guard lock(counters_mutex_);
    return counters_;
}

void LossyRelay::run() {
    std::array<std::uint8_t, 65536> buffer{};
    std::vector<pollfd> fds;
    while (!stop_.load()) {
        fds.clear();
        fds.push_back({listen_.fd(), POLLIN, 0});
        // Entry 0 is the listening socket, and flows_[i] sits at entry i + 1. The second loop
        // below relies on this offset.
        for (const auto& f : flows_) fds.push_back({f.upstream.fd(), POLLIN, 0});
        // Flows added during this pass have no poll entry yet, so the reply loop must stop at the
        // old count.
        const std::size_t polled_flows = flows_.size();
        // The 20 ms limit lets the loop check stop_ even when no traffic arrives.
        int r = ::poll(fds.data(), fds.size(), 20);
        if (r <= 0) continue;

        // Drain each ready socket, so that a burst does not overflow the system's buffers.
        for (int n = 0; n < 256 && fds[0].revents != 0; ++n) {
            auto got = listen_.receive(buffer, std::chrono::milliseconds(0));
            if (!got) break;
            if (!got->from.is_loopback()) continue;
            auto it = std::find_if(flows_.begin(), flows_.end(), [&](const Flow& f) { return f.client == got->from; });
            if (it == flows_.end() && flows_.size() < config_.max_flows) {
                SocketAddress any =
                    config_.upstream.is_ipv6() ? SocketAddress::loopback_v6(0) : SocketAddress::loopback_v4(0);
                if (auto up = UdpSocket::bind(any)) {
                    flows_.push_back(Flow{got->from, std::move(*up)});
                    // push_back may move the vector's storage, so the iterator is taken anew.
                    it = flows_.end() - 1;
                }
            }
            if (it == flows_.end()) continue;
            // Datagrams below min_size pass without using up a pattern entry, so small packets do
            // not shift which large ones are dropped.
            bool candidate = got->size >= config_.to_host.min_size;
            bool drop = candidate && drop_to_host_.next();
            if (!drop) it->upstream.send_to({buffer.data(), got->size}, config_.upstream);
            std::lock_guard lock(counters_mutex_);
            (drop ? counters_.to_host_dropped : counters_.to_host_forwarded) += 1;
        }
        for (std::size_t i = 0; i < polled_flows; ++i) {
            if (fds[i + 1].revents == 0) continue;
            for (int n = 0; n < 256; ++n) {
                auto got = flows_[i].upstream.receive(buffer, std::chrono::milliseconds(0));
                if (!got) break;
                // Only datagrams from the configured upstream are handed to the client; others are
                // skipped and not counted.
                if (!(got->from == config_.upstream)) continue;
                bool candidate = got->size >= config_.to_client.min_size;
                bool drop = candidate && drop_to_client_.next();
                if (!drop) listen_.send_to({buffer.data(), got->size}, flows_[i].client);
                std::lock_guard lock(counters_mutex_);
                (drop ? counters_.to_client_dropped : counters_.to_client_forwarded) += 1;
            }
        }
    }
}

}  // namespace sv::testclient

// Stand-ins for the engine's tests: a reader over bytes that can fail or cut a read short,
// and a sink in memory that records every call and can refuse each operation.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sv-transfer/engine.hpp"

namespace sv::transfer {
// A declined offer as a failed expectation shows it.
inline void PrintTo(const DeclinedOffer& d, std::ostream* os) {
    *os << "{" << d.transfer_id << ", kind " << static_cast<int>(d.kind) << ", \"" << d.name << "\", " << d.size
        << ", \"" << d.reason << "\"}";
}
}  // namespace sv::transfer

namespace sv::transfer::testing {

inline constexpr TimeNs MS = NS_PER_MS;
inline constexpr TimeNs SEC = 1000 * MS;

// Bytes 0, 1, 2, ... (mod 251), so that a chunk at the wrong offset shows.
inline Bytes pattern(std::size_t size, std::uint8_t seed = 0) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i + seed) % 251);
    return b;
}

struct ReaderLog {
    int reads = 0;
    int closes = 0;
};

class BytesReader final : public FileReader {
public:
    BytesReader(Bytes bytes, std::shared_ptr<ReaderLog> log = nullptr)
        : bytes_(std::move(bytes)), log_(std::move(log)) {}
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (log_) ++log_->reads;
        if (closed_ || offset > bytes_.size() || out.size() > bytes_.size() - offset) return false;
        if (fail_from && offset >= *fail_from) return false;
        std::memcpy(out.data(), bytes_.data() + offset, out.size());
        return true;
    }
    void close() override {
        closed_ = true;
        if (log_) ++log_->closes;
    }
    std::optional<std::uint64_t> fail_from;  // reads at or past this offset fail

private:
    Bytes bytes_;
    std::shared_ptr<ReaderLog> log_;
    bool closed_ = false;
};

// The pattern bytes of a size, made as they are read (for items too large to hold).
class PatternReader final : public FileReader {
public:
    explicit PatternReader(std::uint64_t size, std::shared_ptr<ReaderLog> log = nullptr)
        : size_(size), log_(std::move(log)) {}
    bool read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
        if (log_) ++log_->reads;
        if (closed_ || offset > size_ || out.size() > size_ - offset) return false;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>((offset + i) % 251);
        return true;
    }
    void close() override {
        closed_ = true;
        if (log_) ++log_->closes;
    }

private:
    std::uint64_t size_;
    std::shared_ptr<ReaderLog> log_;
    bool closed_ = false;
};

// With `later` set, begins and finishes answer Pending as the download store does: their
// outcomes are due `latency` after the sink's `now` (which the test moves) and go out at the
// first take_outcomes from then on.
class RecordingSink final : public TransferSink {
public:
    SinkStatus begin(std::uint32_t id, const std::string& name, TransferKind kind, std::uint64_t size) override {
        begins.push_back({id, name, kind, size});
        if (refuse_begin && !later) return SinkStatus::Failed;
        if (!refuse_begin) open[id] = Bytes();
        if (!later) return SinkStatus::Done;
        waiting.push_back(
            {now + latency, SinkOutcome{id, SinkOutcome::Step::Begin, !refuse_begin, 0, {}, {}, refusal}});
        return SinkStatus::Pending;
    }
    WriteStatus write_at(std::uint32_t id, std::uint64_t offset, ByteView bytes) override {
        ++writes;
        auto it = open.find(id);
        if (it == open.end() || refuse_write) return WriteStatus::Failed;
        if (busy_writes > 0) {
            --busy_writes;
            return WriteStatus::Busy;
        }
        if (it->second.size() < offset + bytes.size()) it->second.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), it->second.begin() + static_cast<std::ptrdiff_t>(offset));
        return WriteStatus::Written;
    }
    FinishResult finish(std::uint32_t id) override {
        ++finishes;
        auto it = open.find(id);
        FinishResult result = FinishResult::failed();
        if (it != open.end() && !refuse_finish) {
            finished[id] = std::move(it->second);
            result = FinishResult::done(report_size ? *report_size : finished[id].size());
        }
        if (it != open.end()) open.erase(it);
        if (!later) return result;
        waiting.push_back({now + latency, SinkOutcome{id, SinkOutcome::Step::Finish, result.status == SinkStatus::Done,
                                                      result.size, result.error}});
        return FinishResult::pending();
    }
    void discard(std::uint32_t id) override {
        discards.push_back(id);
        open.erase(id);
        finished.erase(id);
        std::erase_if(waiting, [&](const auto& w) { return w.second.transfer_id == id; });
    }
    void take_outcomes(std::vector<SinkOutcome>& out) override {
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->first > now) {
                ++it;
                continue;
            }
            out.push_back(it->second);
            it = waiting.erase(it);
        }
    }

    struct Begin {
        std::uint32_t id;
        std::string name;
        TransferKind kind;
        std::uint64_t size;
    };
    bool refuse_begin = false;
    std::string refusal;  // the reason a refused begin's outcome gives
    bool refuse_write = false;
    bool refuse_finish = false;
    int busy_writes = 0;  // this many writes answer Busy
    std::optional<std::uint64_t> report_size;
    bool later = false;
    TimeNs now = 0;
    TimeNs latency = 0;
    std::vector<std::pair<TimeNs, SinkOutcome>> waiting;  // (due, outcome)
    std::vector<Begin> begins;
    int writes = 0;
    int finishes = 0;
    std::vector<std::uint32_t> discards;
    std::map<std::uint32_t, Bytes> open;
    std::map<std::uint32_t, Bytes> finished;
};

template <class M>
std::vector<M> messages_of(const std::vector<proto::WireMessage>& out) {
    std::vector<M> found;
    for (const auto& m : out)
        if (const auto* x = std::get_if<M>(&m)) found.push_back(*x);
    return found;
}

// Lists of expected messages, written so that they can stand inside a test macro.
inline std::vector<proto::FileStatus> acks(std::initializer_list<proto::FileStatus> list) { return list; }
inline std::vector<proto::FileEnd> ends(std::initializer_list<proto::FileEnd> list) { return list; }

inline std::vector<TransferEvent::Type> types_of(const std::vector<TransferEvent>& events) {
    std::vector<TransferEvent::Type> t;
    for (const auto& e : events) t.push_back(e.type);
    return t;
}

}  // namespace sv::transfer::testing

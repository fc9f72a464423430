#include "sv-host/file_reader.hpp"

#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "sv-platform/path_text.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-proto/bytes.hpp"

namespace sv::host {

struct OpenFileReader::State {
    enum class Stage : std::uint8_t { Empty, Reading, Read, Failed };
    struct Block {
        std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
        Stage stage = Stage::Empty;
        std::uint64_t used = 0;           // when last asked for, for the choice of a block to reuse
        std::vector<std::uint8_t> bytes;  // while Reading, the reading thread's alone
    };

    std::mutex mutex;
    platform::File file;
    std::uint64_t size = 0;
    bool closed = false;
    int reading = 0;  // reads under way without the mutex; the file is closed once none is
    std::uint64_t uses = 0;
    std::array<Block, READ_AHEAD_BLOCKS_KEPT> blocks;

    std::uint64_t block_count() const { return (size + READ_AHEAD_BLOCK - 1) / READ_AHEAD_BLOCK; }
    Block* find(std::uint64_t index) {
        for (Block& b : blocks)
            if (b.stage != Stage::Empty && b.index == index) return &b;
        return nullptr;
    }
    void close_when_idle() {
        if (closed && reading == 0) file.close();
    }

    // Reads the whole range at `offset` on the calling thread, the file's size checked
    // first; the mutex is held on entry and exit, not during the read.
    bool read_here(std::unique_lock<std::mutex>& lock, std::uint64_t offset, std::span<std::uint8_t> out) {
        ++reading;
        lock.unlock();
        // A file that changed size since it was chosen is not the file the client was offered.
        const auto facts = platform::open_file_facts(file);
        bool ok = facts && facts->size == size;
        if (ok) {
            const auto got = platform::read_file_at(file, offset, out);
            ok = got && *got == out.size();
        }
        lock.lock();
        --reading;
        close_when_idle();
        return ok;
    }
};

namespace {

using State = OpenFileReader::State;

// The one thread that reads ahead for every file being sent; it lives as long as the process.
class ReadAhead {
public:
    // None when the thread cannot be started: the reads then run where they are asked for.
    static ReadAhead* get() {
        static ReadAhead* const instance = [] {
            auto* r = new ReadAhead;
            try {
                std::thread([r] {
                    platform::set_current_thread_name("sv-host-read");
                    r->run();
                }).detach();
            } catch (const std::system_error&) {
                delete r;
                return static_cast<ReadAhead*>(nullptr);
            }
            return r;
        }();
        return instance;
    }

    void request(std::shared_ptr<State> state, std::size_t slot) {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back(std::move(state), slot);
        }
        work_.notify_one();
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return !queue_.empty(); });
            auto [state, slot] = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            read_block(*state, slot);
            state.reset();  // the last reference may go here, outside the queue's lock
            lock.lock();
        }
    }

    static void read_block(State& s, std::size_t slot) {
        std::unique_lock lock(s.mutex);
        State::Block& block = s.blocks[slot];
        if (s.closed) {
            block.stage = State::Stage::Empty;
            return;
        }
        const std::uint64_t offset = block.index * READ_AHEAD_BLOCK;
        const std::uint64_t length = std::min<std::uint64_t>(READ_AHEAD_BLOCK, s.size - offset);
        block.bytes.resize(static_cast<std::size_t>(length));
        const bool ok = s.read_here(lock, offset, block.bytes);
        block.stage = ok ? State::Stage::Read : State::Stage::Failed;
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::pair<std::shared_ptr<State>, std::size_t>> queue_;
};

}  // namespace

OpenFileReader::OpenFileReader(platform::File file, std::uint64_t size)
    : state_(std::make_shared<State>()), size_(size) {
    state_->file = std::move(file);
    state_->size = size;
}

OpenFileReader::~OpenFileReader() { close(); }

void OpenFileReader::close() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    for (State::Block& b : state_->blocks)
        if (b.stage != State::Stage::Reading) b = State::Block{};
    state_->close_when_idle();
}

bool OpenFileReader::ready(std::uint64_t offset, std::size_t length) {
    ReadAhead* const reads = ReadAhead::get();
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    // What read_at will refuse, or read where it is asked, answers now.
    if (!reads || s.closed || length == 0 || offset > size_ || length > size_ - offset) return true;
    const std::uint64_t first = offset / READ_AHEAD_BLOCK, last = (offset + length - 1) / READ_AHEAD_BLOCK;
    const auto want = [&](std::uint64_t index) {
        if (State::Block* b = s.find(index)) {
            b->used = ++s.uses;
            return b->stage != State::Stage::Reading;
        }
        // A free block, else the one asked for longest ago, other than those of this range.
        State::Block* reuse = nullptr;
        for (State::Block& b : s.blocks) {
            if (b.stage == State::Stage::Reading ||
                (b.stage != State::Stage::Empty && b.index >= first && b.index <= last))
                continue;
            if (!reuse || b.stage == State::Stage::Empty ||
                (reuse->stage != State::Stage::Empty && b.used < reuse->used))
                reuse = &b;
        }
        if (reuse) {
            reuse->index = index;
            reuse->stage = State::Stage::Reading;
            reuse->used = ++s.uses;
            reads->request(state_, static_cast<std::size_t>(reuse - s.blocks.data()));
        }
        return false;
    };
    bool all = true;
    for (std::uint64_t index = first; index <= last; ++index) all = want(index) && all;
    // The next block is read while this one is sent.
    if (last + 1 < s.block_count() && !s.find(last + 1)) (void)want(last + 1);
    return all;
}

bool OpenFileReader::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    if (s.closed) return false;
    if (offset > std::numeric_limits<std::uint64_t>::max() - out.size() || offset + out.size() > size_) return false;
    if (!out.empty()) {
        const std::uint64_t first = offset / READ_AHEAD_BLOCK, last = (offset + out.size() - 1) / READ_AHEAD_BLOCK;
        bool cached = true;
        for (std::uint64_t index = first; index <= last && cached; ++index) {
            const State::Block* b = s.find(index);
            if (b && b->stage == State::Stage::Failed) return false;
            cached = b && b->stage == State::Stage::Read;
        }
        if (cached) {
            std::size_t done = 0;
            for (std::uint64_t index = first; index <= last; ++index) {
                const State::Block& b = *s.find(index);
                const std::uint64_t at = offset + done - index * READ_AHEAD_BLOCK;
                const std::size_t n = std::min<std::size_t>(out.size() - done, b.bytes.size() - at);
                std::copy_n(b.bytes.begin() + static_cast<std::ptrdiff_t>(at), n,
                            out.begin() + static_cast<std::ptrdiff_t>(done));
                done += n;
            }
            return true;
        }
    }
    return s.read_here(lock, offset, out);
}

sv::expected<FileToSend, platform::FileError> open_file_for_sending(const std::filesystem::path& path) {
    auto file = platform::open_file_for_reading(path);
    if (!file) return sv::unexpected(std::move(file.error()));
    const auto facts = platform::open_file_facts(*file);
    if (!facts) return sv::unexpected(facts.error());
    const bool surrogate = facts->reparse_tag && (*facts->reparse_tag & platform::REPARSE_TAG_NAME_SURROGATE) != 0;
    if (facts->directory || surrogate || !facts->regular)
        return sv::unexpected(platform::FileError{.text = "not a file"});
    FileToSend sent;
    sent.size = facts->size;
    sent.reader = std::make_unique<OpenFileReader>(std::move(*file), sent.size);
    const std::string last = platform::path_to_utf8(path.filename());
    sent.name = last.empty()
                    ? std::string("File")
                    : proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(last.data()), last.size()});
    return sent;
}

}  // namespace sv::host

#include "sv-host/download_store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "sv-platform/path_text.hpp"
#include "sv-platform/thread_name.hpp"
#include "sv-proto/bytes.hpp"
#include "sv-transfer/names.hpp"

namespace sv::host {

using transfer::TransferErrorKind;
using Clock = std::chrono::steady_clock;

std::string partial_file_name(std::uint32_t transfer_id) { return fmt::format(".sorvala-{}.partial", transfer_id); }

bool is_partial_file_name(std::string_view name) {
    constexpr std::string_view prefix = ".sorvala-", suffix = ".partial";
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::filesystem::path unique_destination_path(const std::filesystem::path& folder, const std::string& name,
                                              std::uint32_t attempt) {
    if (attempt <= 1) return folder / platform::utf8_to_path(name);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return folder / platform::utf8_to_path(fmt::format("{} {}", name, attempt));
    return folder / platform::utf8_to_path(fmt::format("{} {}.{}", name.substr(0, dot), attempt, name.substr(dot + 1)));
}

namespace {

std::string path_text(const std::filesystem::path& path) {
    const std::string text = platform::path_to_utf8(path);
    return proto::read_lossy_string({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// ---------------------------------------------------------------- what the threads share

struct DownloadStore::Open {
    // `length` bytes at `at` in a block's buffer belong at `offset` in the file.
    struct Run {
        std::uint64_t offset = 0;
        std::uint32_t at = 0;
        std::uint32_t length = 0;
    };
    // One buffer of a file's bytes and where they go; it holds as many runs as it has room
    // for, so that chunks with gaps between them fill it as chunks in order do.
    struct Block {
        std::vector<std::uint8_t> bytes;
        std::vector<Run> runs;
        // What it really takes, however full.
        std::size_t footprint() const noexcept { return bytes.capacity() + runs.capacity() * sizeof(Run); }
    };

    std::uint32_t id = 0;
    std::filesystem::path temporary;
    std::string name;
    std::uint64_t declared_size = 0;

    // The server's thread's own:
    std::uint64_t taken = 0;  // bytes handed to write_at
    Block gathering;          // bytes not yet with the disk threads

    // Guarded by the core's mutex:
    // A write or flush failed, or a job of it did not come back: later writes are refused and
    // the finish fails. Also read without the mutex by write_at.
    std::atomic<bool> failed{false};
    bool dropped = false;          // discarded: what the disk made of it is deleted, nothing reported
    bool stranded = false;         // a job of it never came back: its thread cleans up if it does
    bool begun = false;            // its begin's outcome was posted
    bool finishing = false;        // its finish was asked
    bool done = false;             // the disk threads are done with it (for the room of the others)
    bool room_counted = false;     // it passed the room test: it counts against the room of the others
    bool busy = false;             // a disk thread runs one of its jobs (one at a time, in order)
    bool holds_temporary = false;  // its temporary name is its own until its disk work is over
    std::uint64_t written = 0;     // bytes on its file, for the room that files after it find

    // The disk thread that runs its job's own:
    platform::File file;
    std::uint64_t unflushed = 0;   // bytes written since its last flush
    std::filesystem::path landed;  // where its finish put it (read elsewhere once posted)
};

struct DownloadStore::Core : std::enable_shared_from_this<Core> {
    using Block = Open::Block;
    using Run = Open::Run;

    struct Job {
        enum class Kind : std::uint8_t { Create, Write, Finish, Drop, DeleteLanded };
        Kind kind = Kind::Write;
        std::shared_ptr<Open> open;
        Block block;
    };
    struct Worker {
        bool stranded = false;  // past its stuck time: left to come back alone
        std::optional<Clock::time_point> busy_since;
        std::optional<Job::Kind> kind;  // none: flushing the folder
        std::vector<std::shared_ptr<Open>> concerned;
    };
    struct Posted {
        std::shared_ptr<Open> open;
        SinkOutcome outcome;
    };
    struct NextNumber {
        std::uint32_t number = 2;  // the number the next file of the name tries first
        bool all_taken = false;    // the last search found every number taken
    };

    Core(std::filesystem::path folder_, FreeSpaceQuery free_space_, platform::FileOps ops_, DownloadTimes times_)
        : folder(std::move(folder_)), free_space(std::move(free_space_)), ops(std::move(ops_)), times(times_) {}

    const std::filesystem::path folder;
    const FreeSpaceQuery free_space;
    const platform::FileOps ops;
    const DownloadTimes times;

    mutable std::mutex mutex;
    std::condition_variable work;          // a job was queued, or the store ends
    mutable std::condition_variable idle;  // a job ended
    std::deque<Job> jobs;
    std::vector<std::shared_ptr<Worker>> workers;  // the working ones
    std::size_t idle_workers = 0;
    std::size_t stranded_workers = 0;
    bool inline_only = false;  // no thread could be started: jobs run where they are queued
    bool stop = false;
    std::vector<Posted> posted;
    std::vector<std::shared_ptr<Open>> live;      // begun and not done with, for the room
    std::vector<std::shared_ptr<Open>> landed;    // moved, the folder not flushed yet
    std::set<std::filesystem::path> temporaries;  // in use, so that no two files share one
    std::uint64_t temporary_serial = 0;
    std::vector<Block> spares;
    std::size_t held = 0, peak_held = 0;
    std::unordered_map<std::string, NextNumber> next_numbers;  // per cleaned name

    // ---- accounting and queueing (mutex held)
    void count_held_locked(std::size_t more) {
        held += more;
        peak_held = std::max(peak_held, held);
    }
    // A block's buffer once its bytes are written or dropped: kept for reuse, or freed.
    void release_block_locked(Block& block) {
        if (block.bytes.capacity() == 0 && block.runs.capacity() == 0) return;
        if (spares.size() < DOWNLOAD_SPARE_BLOCKS && block.bytes.capacity() >= DOWNLOAD_WRITE_BLOCK) {
            block.bytes.clear();
            block.runs.clear();
            spares.push_back(std::move(block));
        } else {
            held -= block.footprint();
            block = Block{};
        }
    }
    std::filesystem::path reserve_temporary_locked(std::uint32_t id) {
        std::filesystem::path path = folder / platform::utf8_to_path(partial_file_name(id));
        // A file of the same id whose disk work is not over yet (one left in a call that has
        // not come back) keeps its name: this one takes a number beyond every id.
        while (temporaries.contains(path))
            path = folder / platform::utf8_to_path(fmt::format(".sorvala-{}{:010}.partial", id, ++temporary_serial));
        temporaries.insert(path);
        return path;
    }
    void release_temporary_locked(Open& open) {
        if (!open.holds_temporary) return;
        temporaries.erase(open.temporary);
        open.holds_temporary = false;
    }
    void push_locked(std::unique_lock<std::mutex>& lock, Job job, bool front = false) {
        if (front)
            jobs.push_front(std::move(job));
        else
            jobs.push_back(std::move(job));
        if (inline_only) {
            run_inline_locked(lock);
            return;
        }
        start_workers_locked(Clock::now());
        work.notify_one();
    }
    // The first job whose file no thread is working on (the jobs of one file run in order).
    std::deque<Job>::iterator runnable_locked() {
        return std::find_if(jobs.begin(), jobs.end(), [](const Job& j) { return !j.open->busy; });
    }
    bool all_done_locked() const {
        const bool busy = std::any_of(workers.begin(), workers.end(), [](const auto& w) { return w->busy_since; });
        return jobs.empty() && landed.empty() && !busy;
    }
    // Queued jobs of the file go (their buffers with them).
    void remove_jobs_locked(const Open& open, bool writes_only) {
        for (auto it = jobs.begin(); it != jobs.end();) {
            if (it->open.get() != &open || (writes_only && it->kind != Job::Kind::Write)) {
                ++it;
                continue;
            }
            release_block_locked(it->block);
            it = jobs.erase(it);
        }
    }
    // Queues the outcome for take_outcomes; false (nothing queued) once the file was discarded
    // or given up as stuck.
    bool post_locked(const std::shared_ptr<Open>& open, SinkOutcome outcome) {
        if (open->dropped || open->stranded) return false;
        if (outcome.step == SinkOutcome::Step::Begin) open->begun = outcome.ok;
        if (outcome.step != SinkOutcome::Step::Fail && !(outcome.step == SinkOutcome::Step::Begin && outcome.ok))
            open->done = true;
        posted.push_back(Posted{open, std::move(outcome)});
        return true;
    }
    bool post(const std::shared_ptr<Open>& open, SinkOutcome outcome) {
        std::lock_guard lock(mutex);
        return post_locked(open, std::move(outcome));
    }

    // ---- the watch over the threads (mutex held)
    // A job past its stuck time fails its files, and its thread is left to come back alone;
    // then threads are started for what waits.
    void watch_locked(Clock::time_point now) {
        for (std::size_t i = 0; i < workers.size();) {
            const std::shared_ptr<Worker> w = workers[i];
            if (!w->busy_since || now - *w->busy_since <= times.stuck_after) {
                ++i;
                continue;
            }
            w->stranded = true;
            workers.erase(workers.begin() + static_cast<std::ptrdiff_t>(i));
            ++stranded_workers;
            for (const std::shared_ptr<Open>& open : w->concerned) {
                if (!w->kind) {
                    // Moved and not on the disk yet: it fails, and another thread deletes it.
                    if (open->dropped || open->stranded) continue;
                    post_failure_locked(open);
                    open->stranded = true;
                    jobs.push_front(Job{Job::Kind::DeleteLanded, open, {}});
                } else {
                    strand_locked(open);
                }
            }
        }
        start_workers_locked(now);
    }
    void post_failure_locked(const std::shared_ptr<Open>& open) {
        SinkOutcome outcome{open->id, SinkOutcome::Step::Fail, false, 0, TransferErrorKind::CouldNotWrite};
        if (!open->begun && !open->finishing) {
            outcome.step = SinkOutcome::Step::Begin;
            outcome.reason = "the downloads folder doesn't answer";
        } else if (open->finishing) {
            outcome.step = SinkOutcome::Step::Finish;
        }
        (void)post_locked(open, std::move(outcome));
    }
    // A file whose job did not come back: it fails, its other jobs go, and the thread in the
    // call deletes what it made should it come back.
    void strand_locked(const std::shared_ptr<Open>& open) {
        if (open->stranded) return;
        post_failure_locked(open);
        open->failed = true;
        open->stranded = true;
        open->done = true;
        remove_jobs_locked(*open, false);
    }
    void start_workers_locked(Clock::time_point now) {
        if (inline_only || runnable_locked() == jobs.end()) return;
        if (idle_workers > 0) {
            work.notify_one();  // the waiting thread takes it
            return;
        }
        if (workers.size() >= DOWNLOAD_THREADS_MAX) return;
        // Another thread only once every one there has been in its job for a while.
        for (const auto& w : workers)
            if (!w->busy_since || now - *w->busy_since <= times.slow_after) return;
        if (stranded_workers >= DOWNLOAD_STUCK_THREADS_MAX && workers.empty()) {
            // As many threads as may be are in calls that never came back: nothing more is
            // tried on this disk, every file waiting fails.
            while (!jobs.empty()) {
                const std::shared_ptr<Open> open = jobs.front().open;
                if (jobs.front().kind == Job::Kind::DeleteLanded || open->stranded) {
                    release_block_locked(jobs.front().block);
                    jobs.pop_front();
                    continue;
                }
                strand_locked(open);
            }
            return;
        }
        if (stranded_workers >= DOWNLOAD_STUCK_THREADS_MAX) return;
        auto worker = std::make_shared<Worker>();
        try {
            std::thread([core = shared_from_this(), worker] { core->worker_main(worker); }).detach();
        } catch (const std::system_error&) {
            // Without a thread the jobs run where they are queued.
            if (workers.empty()) inline_only = true;
            return;
        }
        workers.push_back(std::move(worker));
    }

    // ---- the disk threads
    void worker_main(const std::shared_ptr<Worker>& me) {
        platform::set_current_thread_name("sv-host-disk");
        std::unique_lock lock(mutex);
        for (;;) {
            if (!landed.empty() && !defer_folder_flush_locked()) {
                report_landed_locked(lock, *me);
                if (me->stranded) break;
                continue;
            }
            if (const auto next = runnable_locked(); next != jobs.end()) {
                Job job = std::move(*next);
                jobs.erase(next);
                run_job_locked(lock, *me, job);
                if (me->stranded) break;
                continue;
            }
            // One thread waits for more; the others end.
            if (stop || idle_workers > 0) break;
            ++idle_workers;
            work.wait(lock);
            --idle_workers;
        }
        if (me->stranded)
            --stranded_workers;
        else
            std::erase(workers, me);
        idle.notify_all();
    }
    void run_inline_locked(std::unique_lock<std::mutex>& lock) {
        Worker here;
        for (;;) {
            if (!landed.empty() && !defer_folder_flush_locked()) {
                report_landed_locked(lock, here);
                continue;
            }
            const auto next = runnable_locked();
            if (next == jobs.end()) break;
            Job job = std::move(*next);
            jobs.erase(next);
            run_job_locked(lock, here, job);
        }
        idle.notify_all();
    }
    bool defer_folder_flush_locked() {
        // Files landing one after another (a folder of small files) share one flush of the
        // folder, while the jobs between them are the quick ones of other files' starts and
        // ends; none waits behind the writing of a file, and a batch stays small.
        if (landed.size() >= LANDED_PER_FOLDER_FLUSH_MAX) return false;
        const auto next = runnable_locked();
        return next != jobs.end() && (next->kind == Job::Kind::Finish || next->kind == Job::Kind::Create);
    }

    void run_job_locked(std::unique_lock<std::mutex>& lock, Worker& me, Job& job) {
        Open& open = *job.open;
        open.busy = true;
        me.busy_since = Clock::now();
        me.kind = job.kind;
        me.concerned.assign(1, job.open);
        const bool dropped = open.dropped, failed = open.failed;
        lock.unlock();
        run(job, dropped, failed);
        lock.lock();
        me.busy_since.reset();
        me.concerned.clear();
        if (me.stranded) {
            // Its file failed meanwhile: what this job made of it goes, and the thread ends.
            release_block_locked(job.block);
            lock.unlock();
            clean_up_stranded(job);
            lock.lock();
            release_temporary_locked(open);
            return;
        }
        open.busy = false;
        release_block_locked(job.block);
        // The temporary name is free once nothing of the file can be at it any more; for a
        // discarded file that is after its Drop, which comes after every other job of it.
        const bool over =
            job.kind == Job::Kind::Drop ||
            (!open.dropped && (job.kind == Job::Kind::Finish || (job.kind == Job::Kind::Create && !open.begun)));
        if (over) release_temporary_locked(open);
        if (job.kind == Job::Kind::Drop) open.done = true;
        idle.notify_all();
    }

    void run(Job& job, bool dropped, bool failed) {
        Open& open = *job.open;
        switch (job.kind) {
            case Job::Kind::Create:
                if (!dropped) create(job.open);
                return;
            case Job::Kind::Write:
                if (dropped || failed) return;
                if (!write_block(open, job.block)) {
                    // Nothing of it stays once its failure is told (its name stays its own
                    // until its finish or drop, which find nothing more to delete).
                    open.file.close();
                    (void)ops.remove(open.temporary);
                    std::lock_guard lock(mutex);
                    open.failed = true;
                    // A file still arriving ends now; a finishing one says so in its outcome.
                    if (!open.finishing)
                        (void)post_locked(job.open, SinkOutcome{open.id, SinkOutcome::Step::Fail, false, 0,
                                                                TransferErrorKind::CouldNotWrite});
                }
                return;
            case Job::Kind::Finish:
                if (!dropped) {
                    if (finish_on_disk(job.open)) {
                        std::lock_guard lock(mutex);
                        // Given up as stuck meanwhile: this thread deletes it (clean_up_stranded).
                        if (!open.stranded) landed.push_back(job.open);
                    }
                    return;
                }
                [[fallthrough]];
            case Job::Kind::Drop:
                open.file.close();
                (void)ops.remove(open.temporary);
                return;
            case Job::Kind::DeleteLanded:
                if (!open.landed.empty()) (void)ops.remove(open.landed);
                return;
        }
    }

    void clean_up_stranded(Job& job) {
        Open& open = *job.open;
        switch (job.kind) {
            case Job::Kind::Create:
            case Job::Kind::Write:
            case Job::Kind::Finish:
                open.file.close();
                // A finish that moved the file meanwhile made that name itself: nothing else
                // can be there.
                if (job.kind == Job::Kind::Finish && !open.landed.empty())
                    (void)ops.remove(open.landed);
                else
                    (void)ops.remove(open.temporary);
                return;
            case Job::Kind::Drop:
            case Job::Kind::DeleteLanded:
                return;
        }
    }

    void create(const std::shared_ptr<Open>& shared) {
        Open& open = *shared;
        const auto refuse = [&](std::string reason) {
            post(
                shared,
                SinkOutcome{
                    open.id, SinkOutcome::Step::Begin, false, 0, TransferErrorKind::Incomplete, {}, std::move(reason)});
        };
        if (auto made = ops.create_folders(folder); !made) {
            refuse("the downloads folder can't be used: " + made.error().text);
            return;
        }
        // The room for this file and what the files arriving still lack, as the volume has
        // it now. Only files that passed this test count: one offered beside this one and not
        // taken yet (declined itself, perhaps) takes no room from it. The test and the file's
        // own counting are one step, so that two files tested at once on two disk threads never
        // both take the same room.
        const std::optional<std::uint64_t> free = free_space ? free_space(folder) : std::nullopt;
        bool room = true;
        {
            std::lock_guard lock(mutex);
            if (free) {
                std::erase_if(live, [](const auto& o) { return o->done || o->dropped; });
                std::uint64_t needed = open.declared_size;
                for (const auto& other : live)
                    if (other->room_counted && other->declared_size > other->written)
                        needed = saturating_add(needed, other->declared_size - other->written);
                room = *free >= saturating_add(needed, DOWNLOAD_RESERVE_BYTES);
            }
            open.room_counted = room;
        }
        if (!room) {
            refuse(fmt::format("too little room: {} free ({} are kept free)", transfer::size_text(*free),
                               transfer::size_text(DOWNLOAD_RESERVE_BYTES)));
            return;
        }
        // The name is predictable: whatever stands there (a link planted by someone else too)
        // goes, and the file is made new, never opened through a link.
        (void)ops.remove(open.temporary);
        auto file = ops.create_new(open.temporary);
        if (!file) {
            refuse("its file can't be made: " + file.error().text);
            return;
        }
        open.file = std::move(*file);
        post(shared, SinkOutcome{open.id, SinkOutcome::Step::Begin, true, 0, {}});
    }

    bool write_block(Open& open, const Block& block) {
        if (!open.file.is_open()) return false;
        std::uint64_t wrote = 0;
        bool ok = true;
        for (const Run& run : block.runs) {
            if (!ops.write_at(open.file, run.offset, {block.bytes.data() + run.at, run.length})) {
                ok = false;
                break;
            }
            wrote += run.length;
        }
        {
            std::lock_guard lock(mutex);
            open.written += wrote;
        }
        if (!ok) return false;
        open.unflushed += wrote;
        if (open.unflushed < DOWNLOAD_FLUSH_EVERY) return true;
        open.unflushed = 0;
        return ops.flush(open.file).has_value();
    }

    bool given_up(const Open& open) {
        std::lock_guard lock(mutex);
        return open.stranded;
    }

    // Flush, size check, close and move; true when it landed (the folder flush still to come).
    bool finish_on_disk(const std::shared_ptr<Open>& shared) {
        Open& open = *shared;
        const auto failed = [&](TransferErrorKind why) {
            open.file.close();
            (void)ops.remove(open.temporary);
            post(shared, SinkOutcome{open.id, SinkOutcome::Step::Finish, false, 0, why});
            return false;
        };
        if (open.failed.load() || !open.file.is_open()) return failed(TransferErrorKind::CouldNotWrite);
        if (open.unflushed > 0 && !ops.flush(open.file)) return failed(TransferErrorKind::CouldNotWrite);
        if (given_up(open)) return false;  // a flush that came back too late: its thread cleans up
        const auto facts = ops.facts(open.file);
        if (!facts || facts->size != open.declared_size) return failed(TransferErrorKind::Incomplete);
        open.file.close();
        auto destination = move_to_free_name(open);
        if (!destination) return failed(TransferErrorKind::Incomplete);
        open.landed = std::move(*destination);
        return true;
    }

    // Flushes the folder and reports the files landed so far; mutex held on entry and exit.
    void report_landed_locked(std::unique_lock<std::mutex>& lock, Worker& me) {
        std::vector<std::shared_ptr<Open>> batch;
        batch.swap(landed);
        me.busy_since = Clock::now();
        me.kind.reset();
        me.concerned = batch;
        lock.unlock();
        // Until the folder is on the disk the move may not survive a power cut: no file is
        // reported (and acknowledged to its sender) before.
        const bool durable = ops.flush_folder(folder).has_value();
        lock.lock();
        me.busy_since.reset();
        me.concerned.clear();
        if (me.stranded) return;  // they failed meanwhile, and are deleted by another thread
        for (const auto& open : batch) {
            if (durable &&
                post_locked(open, SinkOutcome{open->id, SinkOutcome::Step::Finish, true, open->declared_size, {}}))
                continue;
            if (!durable)
                (void)post_locked(
                    open, SinkOutcome{open->id, SinkOutcome::Step::Finish, false, 0, TransferErrorKind::CouldNotWrite});
            // Not kept (discarded while it landed, or not durable): what it put in place goes.
            open->done = true;
            lock.unlock();
            (void)ops.remove(open->landed);
            lock.lock();
        }
        idle.notify_all();
    }

    // Moves the closed temporary file to a free name, in the order given at the definition;
    // none when the names tried are taken or a move keeps failing otherwise.
    std::optional<std::filesystem::path> move_to_free_name(const Open& open) {
        // The name itself, then its numbers from the one after the number its last file got,
        // going round to " 2" after the last (names freed since). Searching from " 2" every time
        // cost a move attempt per file already there. Once every number of a name was found
        // taken, later files of it try a few numbers each, from where the last one stopped. Each
        // attempt is the move itself, which never replaces: no name is checked first and then
        // taken. A move that fails otherwise is tried again after a while, a few times.
        bool failed = false;
        const auto move_to = [&](std::uint32_t attempt) -> std::optional<std::filesystem::path> {
            std::filesystem::path destination = unique_destination_path(folder, open.name, attempt);
            auto wait = DOWNLOAD_MOVE_FIRST_WAIT;
            for (int tries = 1;; ++tries) {
                const auto moved = ops.move_no_replace(open.temporary, destination);
                if (moved) return destination;
                if (moved.error().already_exists) return std::nullopt;
                if (tries >= DOWNLOAD_MOVE_TRIES) break;
                std::this_thread::sleep_for(wait);
                wait *= 2;
            }
            failed = true;
            return std::nullopt;
        };
        if (auto destination = move_to(1)) return destination;
        if (failed) return std::nullopt;

        // The name's next number, taken and put back under the mutex: threads of other files
        // move theirs at the same time.
        NextNumber next;
        {
            std::lock_guard lock(mutex);
            if (next_numbers.size() >= NEXT_NUMBERS_REMEMBERED && !next_numbers.contains(open.name))
                next_numbers.clear();
            next = next_numbers[open.name];
        }
        const auto keep = [&] {
            std::lock_guard lock(mutex);
            next_numbers[open.name] = next;
        };
        const std::uint32_t numbers = DESTINATION_ATTEMPTS_MAX - 1;  // " 2" to " 9999"
        const std::uint32_t tries = next.all_taken ? TAKEN_NAME_TRIES : numbers;
        for (std::uint32_t i = 0; i < tries && !failed; ++i) {
            const std::uint32_t attempt = next.number;
            next.number = attempt == DESTINATION_ATTEMPTS_MAX ? 2 : attempt + 1;
            if (auto destination = move_to(attempt)) {
                next.all_taken = false;
                keep();
                return destination;
            }
        }
        if (!failed && tries == numbers) next.all_taken = true;
        keep();
        return std::nullopt;
    }
};

// ---------------------------------------------------------------- the server's thread

DownloadStore::DownloadStore(std::filesystem::path folder, FreeSpaceQuery free_space, platform::FileOps ops,
                             DownloadTimes times)
    : folder_(folder), core_(std::make_shared<Core>(std::move(folder), std::move(free_space), std::move(ops), times)) {
    // No transfer is open yet, so every temporary file here is a leftover.
    if (auto names = core_->ops.list(folder_))
        for (const std::string& name : *names)
            if (is_partial_file_name(name)) (void)core_->ops.remove(folder_ / platform::utf8_to_path(name));
}

DownloadStore::~DownloadStore() {
    std::unique_lock lock(core_->mutex);
    for (auto* map : {&open_, &finishing_})
        for (auto& [id, open] : *map) {
            open->dropped = true;
            core_->held -= open->gathering.footprint();
            open->gathering = {};
            if (!open->stranded) core_->push_locked(lock, Core::Job{Core::Job::Kind::Drop, open, {}});
        }
    core_->posted.clear();
    core_->stop = true;
    core_->work.notify_all();
    // What is open is deleted; a thread stuck in a call is waited for no longer than its stuck
    // time, and then cleans up alone should it come back.
    while (!core_->all_done_locked()) {
        core_->idle.wait_for(lock, std::chrono::milliseconds(20));
        core_->watch_locked(Clock::now());
        core_->work.notify_all();
    }
}

std::size_t DownloadStore::held_bytes() const {
    std::lock_guard lock(core_->mutex);
    return core_->held;
}

std::size_t DownloadStore::peak_held_bytes() const {
    std::lock_guard lock(core_->mutex);
    return core_->peak_held;
}

std::size_t DownloadStore::stuck_threads() const {
    std::lock_guard lock(core_->mutex);
    return core_->stranded_workers;
}

bool DownloadStore::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(core_->mutex);
    return core_->idle.wait_for(lock, timeout, [&] { return core_->all_done_locked(); });
}

bool DownloadStore::acquire(Open& open, std::size_t bytes) {
    using Run = Open::Run;
    Open::Block& gathering = open.gathering;
    std::unique_lock lock(core_->mutex);
    if (!core_->spares.empty() && core_->spares.back().bytes.capacity() >= bytes) {
        gathering = std::move(core_->spares.back());
        core_->spares.pop_back();
        return true;
    }
    // A buffer as large as what is left of the file, up to a block.
    const std::uint64_t left = open.declared_size - std::min(open.taken, open.declared_size);
    const std::size_t want =
        std::max(bytes, static_cast<std::size_t>(std::min<std::uint64_t>(DOWNLOAD_WRITE_BLOCK, left)));
    const std::size_t runs = want / transfer::CHUNK_SIZE + 2;
    const std::size_t footprint = want + runs * sizeof(Run);
    if (core_->held + footprint > DOWNLOAD_HELD_BYTES_MAX) return false;
    core_->count_held_locked(footprint);
    lock.unlock();
    gathering.bytes.reserve(want);
    gathering.runs.reserve(runs);
    // What the allocator gave beyond the asking counts too.
    const std::size_t extra = gathering.footprint() - footprint;
    if (extra > 0) {
        lock.lock();
        core_->count_held_locked(extra);
    }
    return true;
}

void DownloadStore::submit(const std::shared_ptr<Open>& open) {
    if (open->gathering.bytes.empty()) return;
    std::unique_lock lock(core_->mutex);
    core_->push_locked(lock, Core::Job{Core::Job::Kind::Write, open, std::exchange(open->gathering, {})});
}

SinkStatus DownloadStore::begin(std::uint32_t transfer_id, const std::string& file_name, std::uint8_t,
                                std::uint64_t declared_size) {
    if (!transfer::is_plain_file_name(file_name)) return SinkStatus::Failed;
    finished_.erase(transfer_id);
    discard(transfer_id);
    auto open = std::make_shared<Open>();
    open->id = transfer_id;
    open->name = file_name;
    open->declared_size = declared_size;
    open_.emplace(transfer_id, open);
    std::unique_lock lock(core_->mutex);
    open->temporary = core_->reserve_temporary_locked(transfer_id);
    open->holds_temporary = true;
    core_->live.push_back(open);
    core_->push_locked(lock, Core::Job{Core::Job::Kind::Create, std::move(open), {}});
    return SinkStatus::Pending;
}

WriteStatus DownloadStore::write_at(std::uint32_t transfer_id, std::uint64_t offset, ByteView bytes) {
    const auto it = open_.find(transfer_id);
    if (it == open_.end()) return WriteStatus::Failed;
    Open& open = *it->second;
    if (offset > open.declared_size || bytes.size() > open.declared_size - offset) return WriteStatus::Failed;
    if (open.failed.load()) return WriteStatus::Failed;
    if (bytes.empty()) return WriteStatus::Written;
    Open::Block* gathering = &open.gathering;
    const auto follows = [&] {
        return !gathering->runs.empty() && offset == gathering->runs.back().offset + gathering->runs.back().length;
    };
    const bool fits = gathering->bytes.size() + bytes.size() <= gathering->bytes.capacity() &&
                      (follows() || gathering->runs.size() < gathering->runs.capacity());
    if (!fits) {
        // The buffer is full: it goes to the disk, and the bytes need another.
        submit(it->second);
        if (!acquire(open, bytes.size())) return WriteStatus::Busy;
    }
    if (follows()) {
        gathering->runs.back().length += static_cast<std::uint32_t>(bytes.size());
    } else {
        gathering->runs.push_back(Open::Run{offset, static_cast<std::uint32_t>(gathering->bytes.size()),
                                            static_cast<std::uint32_t>(bytes.size())});
    }
    gathering->bytes.insert(gathering->bytes.end(), bytes.begin(), bytes.end());
    open.taken += bytes.size();
    // The bytes that complete the file go to the disk at once.
    if (open.taken >= open.declared_size) submit(it->second);
    return WriteStatus::Written;
}

FinishResult DownloadStore::finish(std::uint32_t transfer_id) {
    auto node = open_.extract(transfer_id);
    if (node.empty()) return FinishResult::failed();
    std::shared_ptr<Open> open = std::move(node.mapped());
    {
        std::lock_guard lock(core_->mutex);
        if (open->stranded) {
            // A job of it never came back: it cannot land; its thread deletes what it made.
            core_->held -= open->gathering.footprint();
            open->gathering = {};
            return FinishResult::failed(TransferErrorKind::CouldNotWrite);
        }
    }
    submit(open);
    finishing_[transfer_id] = open;
    std::unique_lock lock(core_->mutex);
    open->finishing = true;
    core_->push_locked(lock, Core::Job{Core::Job::Kind::Finish, std::move(open), {}});
    return FinishResult::pending();
}

void DownloadStore::discard(std::uint32_t transfer_id) {
    for (auto* map : {&open_, &finishing_}) {
        auto node = map->extract(transfer_id);
        if (node.empty()) continue;
        const std::shared_ptr<Open>& open = node.mapped();
        std::unique_lock lock(core_->mutex);
        open->dropped = true;
        core_->held -= open->gathering.footprint();
        open->gathering = {};
        // An outcome not collected yet goes with it; a file its finish put in place is deleted.
        bool landed = false;
        std::erase_if(core_->posted, [&](const Core::Posted& p) {
            if (p.open != open) return false;
            landed = landed || (p.outcome.step == SinkOutcome::Step::Finish && p.outcome.ok);
            return true;
        });
        // The thread in a call that never came back deletes what it made, if it does.
        if (open->stranded) continue;
        core_->remove_jobs_locked(*open, true);
        if (landed) core_->push_locked(lock, Core::Job{Core::Job::Kind::DeleteLanded, open, {}});
        core_->push_locked(lock, Core::Job{Core::Job::Kind::Drop, open, {}});
    }
}

std::optional<std::string> DownloadStore::finished_path(std::uint32_t transfer_id) {
    const auto it = finished_.find(transfer_id);
    if (it == finished_.end()) return std::nullopt;
    return path_text(it->second);
}

void DownloadStore::take_outcomes(std::vector<SinkOutcome>& out) {
    std::vector<Core::Posted> posted;
    {
        std::lock_guard lock(core_->mutex);
        core_->watch_locked(Clock::now());
        posted.swap(core_->posted);
    }
    for (Core::Posted& p : posted) {
        const std::uint32_t id = p.outcome.transfer_id;
        const SinkOutcome::Step step = p.outcome.step;
        auto& map = step == SinkOutcome::Step::Finish ? finishing_ : open_;
        // A begin that failed and every finish end the store's part; a begun file stays open,
        // and so does one given up while it arrives, until the engine discards it.
        if (auto it = map.find(id);
            it != map.end() && it->second == p.open &&
            (step == SinkOutcome::Step::Finish || (step == SinkOutcome::Step::Begin && !p.outcome.ok)))
            map.erase(it);
        if (step == SinkOutcome::Step::Finish && p.outcome.ok) {
            if (finished_.size() > FINISHED_REMEMBERED) finished_.clear();
            finished_[id] = p.open->landed;
            p.outcome.path = path_text(p.open->landed);
        }
        out.push_back(std::move(p.outcome));
    }
}

}  // namespace sv::host

// SPDX-License-Identifier: MIT
// The reduced explorer, by source sets and sleep sets over real runs. Each
// run follows a prefix of moves, then goes on by default. Its moves'
// footprints give its races: two threads' moves that depend on each other
// with nothing between them that orders them. For each race, the node
// before the first move gets a thread that can start the reversed order,
// unless it has one already. A thread whose move from a node was explored
// sleeps in the nodes after it, not moved by default, until a move it
// depends on is made: so no class of schedules runs twice.
#include "explore.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>

namespace trio {
namespace {

// A point where a run chose, as the runs through it have shown it.
struct Node {
    int parent = -1;
    int move = -1; // the thread moved from the parent to here
    std::size_t depth = 0;
    bool known = false; // a run has come through
    std::vector<int> ready;
    std::vector<int> spinning;
    std::vector<std::pair<int, int>> children;
    std::vector<Move> asleep;   // threads asleep here, with their next moves
    std::vector<int> explored;  // threads moved from here, in the order sent
    std::vector<Move> made;     // their moves, once their runs came back
    std::vector<int> backtrack; // threads still to move from here
    bool queued = false;
    // Threads still to move from here or below, and runs on their way from
    // here or below: a node with none is never come through again.
    std::size_t pending = 0;
};

struct Job {
    int node = -1; // -1 for the first run
    int who = 0;
    std::string moves;
    std::vector<Move> asleep;
};

bool among(const std::vector<int> &threads, int who) { return Choice::among(threads, who); }

bool asleep_in(const std::vector<Move> &asleep, int who) {
    return std::any_of(asleep.begin(), asleep.end(), [who](const Move &s) { return s.who == who; });
}

// Vector clocks of a run's moves: clock[k][t] counts thread t's moves that
// happen before move k, k itself included.
struct Clocks {
    std::vector<std::vector<int>> clock;
    std::vector<int> index; // each move's number in its thread, from 1
    bool before(std::size_t i, std::size_t k, const std::vector<Move> &steps) const {
        return clock[k][static_cast<std::size_t>(steps[i].who)] >= index[i];
    }
};

// The last move before j of another thread that took what j takes, or j.
std::size_t previous_take(const std::vector<Move> &steps, std::size_t j) {
    const auto take = [](const Touch &t) {
        return t.space == Touch::Sync && (t.way == Touch::Take || t.way == Touch::Try);
    };
    for (const Touch &mine : steps[j].touches) {
        if (!take(mine)) {
            continue;
        }
        for (std::size_t i = j; i-- > 0;) {
            const bool same =
                std::any_of(steps[i].touches.begin(), steps[i].touches.end(),
                            [&](const Touch &t) { return take(t) && t.number == mine.number; });
            if (same) {
                return steps[i].who == steps[j].who ? j : i;
            }
        }
    }
    return j;
}

class Reducer {
  public:
    explicit Reducer(const Exploring &how) : how_(how), nodes_(1) { explored_.peak_held = 1; }
    Explored go();

  private:
    void work();
    void tally(const Run &made);
    bool next_job(Job &job);
    std::vector<int> take(const Job &job, const Run &run);
    std::vector<int> walk(const Job &job, const Run &run, const std::vector<Move> &steps);
    int child(int node, int who);
    void races(const std::vector<Move> &steps, const std::vector<int> &path);
    void cut_short(const std::vector<Move> &steps, const std::vector<int> &path);
    void reverse(std::size_t i, std::size_t j, const std::vector<Move> &steps, const Clocks &c,
                 const std::vector<int> &path);
    std::string moves_to(int node) const;
    void add(int node, int who);
    void pend(int node, bool more);
    void prune(int at);

    const Exploring &how_;
    std::vector<Node> nodes_;
    std::vector<int> free_;  // nodes pruned, for new ones
    std::vector<int> queue_; // nodes with threads to move from, latest last
    Explored explored_;
    std::size_t waiting_ = 0;
    bool first_ = true; // the first run is to be sent
    int running_ = 0;
    bool stopping_ = false;
    std::exception_ptr error_;
    std::mutex guard_;
    std::condition_variable changed_;
};

std::string Reducer::moves_to(int node) const {
    std::string moves;
    for (int at = node; nodes_[static_cast<std::size_t>(at)].parent >= 0;
         at = nodes_[static_cast<std::size_t>(at)].parent) {
        moves.insert(0, move_name(nodes_[static_cast<std::size_t>(at)].move));
    }
    return moves;
}

int Reducer::child(int node, int who) {
    for (const auto &[move, next] : nodes_[static_cast<std::size_t>(node)].children) {
        if (move == who) {
            return next;
        }
    }
    Node fresh;
    fresh.parent = node;
    fresh.move = who;
    fresh.depth = nodes_[static_cast<std::size_t>(node)].depth + 1;
    int made = 0;
    if (free_.empty()) {
        nodes_.push_back(std::move(fresh));
        made = static_cast<int>(nodes_.size() - 1);
    } else {
        made = free_.back();
        free_.pop_back();
        nodes_[static_cast<std::size_t>(made)] = std::move(fresh);
    }
    explored_.peak_held = std::max(explored_.peak_held, nodes_.size() - free_.size());
    nodes_[static_cast<std::size_t>(node)].children.emplace_back(who, made);
    return made;
}

// A node's next thread to move can be sent once the runs of those moved
// from it before came back: what their moves touched puts them to sleep.
bool Reducer::next_job(Job &job) {
    if (first_) {
        first_ = false;
        job = {};
        pend(0, true);
        return true;
    }
    for (auto at = queue_.rbegin(); at != queue_.rend(); ++at) {
        Node &n = nodes_[static_cast<std::size_t>(*at)];
        if (n.made.size() < n.explored.size()) {
            continue;
        }
        const int node = *at;
        const int who = n.backtrack.front();
        n.backtrack.erase(n.backtrack.begin());
        --waiting_;
        if (n.backtrack.empty()) {
            n.queued = false;
            queue_.erase(std::next(at).base());
        }
        Node &from = nodes_[static_cast<std::size_t>(node)];
        job.node = node;
        job.who = who;
        job.moves = moves_to(node) + move_name(who);
        job.asleep = from.asleep;
        job.asleep.insert(job.asleep.end(), from.made.begin(), from.made.end());
        from.explored.push_back(who);
        return true;
    }
    return false;
}

// The nodes the run came through, each at its depth; those past the job's
// own are new, and learn their choice and who sleeps in them.
std::vector<int> Reducer::walk(const Job &job, const Run &run, const std::vector<Move> &steps) {
    std::vector<int> path;
    const std::size_t length = std::min(steps.size(), run.choices.size());
    const std::size_t from = job.node < 0 ? 0 : nodes_[static_cast<std::size_t>(job.node)].depth;
    std::vector<Move> asleep = job.asleep;
    int node = 0;
    for (std::size_t i = 0; i < length && steps[i].who == run.choices[i].chosen; ++i) {
        const Choice &c = run.choices[i];
        Node &n = nodes_[static_cast<std::size_t>(node)];
        if (!n.known) {
            n.known = true;
            n.ready = c.ready;
            n.spinning = c.spinning;
            n.asleep = asleep;
            n.explored = {c.chosen};
        }
        if (i >= from) {
            if (!asleep_in(n.made, c.chosen)) {
                n.made.push_back(steps[i]);
            }
            wake(asleep, steps[i].touches);
        }
        path.push_back(node);
        if (i + 1 < length) {
            node = child(node, c.chosen);
        }
    }
    return path;
}

std::vector<int> Reducer::take(const Job &job, const Run &run) {
    const std::vector<Move> steps = moves_of(run.outcome.trace);
    std::vector<int> path = walk(job, run, steps);
    if (job.node >= 0) {
        // A run that did not get past the prefix: the move is not known.
        Node &n = nodes_[static_cast<std::size_t>(job.node)];
        if (!asleep_in(n.made, job.who)) {
            n.made.push_back({job.who, anything()});
        }
    }
    if (run.halt.kind != Halt::BadMove) {
        races(steps, path);
    }
    if (run.halt.kind == Halt::None) {
        cut_short(steps, path);
    }
    return path;
}

// A run that ends while threads could still move, by an exit or a crash,
// ends their moves too: each such thread's next move races with the last,
// which comes first in this run and second in another. A thread held back
// before the end, as a print is while main holds stdout to exit, races so
// from the last node where it could move.
void Reducer::cut_short(const std::vector<Move> &steps, const std::vector<int> &path) {
    if (path.empty() || steps.size() != path.size()) {
        return;
    }
    std::vector<int> moved; // the threads that moved from the node on
    for (std::size_t k = path.size(); k-- > 0;) {
        Node &n = nodes_[static_cast<std::size_t>(path[k])];
        for (const int who : std::vector<int>(n.ready)) {
            const bool covered = among(n.explored, who) || among(n.backtrack, who) ||
                                 asleep_in(n.asleep, who) || among(n.spinning, who);
            if (who != steps[k].who && !among(moved, who) && !covered) {
                add(path[k], who);
            }
        }
        // Those ready here are said from their deepest node only.
        std::copy_if(n.ready.begin(), n.ready.end(), std::back_inserter(moved),
                     [&](int who) { return who != steps[k].who && !among(moved, who); });
        if (!among(moved, steps[k].who)) {
            moved.push_back(steps[k].who);
        }
    }
}

void Reducer::races(const std::vector<Move> &steps, const std::vector<int> &path) {
    const std::size_t n = path.size();
    int threads = 1;
    for (std::size_t k = 0; k < n; ++k) {
        threads = std::max(threads, steps[k].who + 1);
    }
    Clocks c{std::vector<std::vector<int>>(n, std::vector<int>(static_cast<std::size_t>(threads))),
             std::vector<int>(n)};
    std::vector<int> count(static_cast<std::size_t>(threads));
    std::vector<int> last(static_cast<std::size_t>(threads), -1);
    for (std::size_t j = 0; j < n; ++j) {
        const auto w = static_cast<std::size_t>(steps[j].who);
        c.index[j] = ++count[w];
        const int previous = last[w];
        last[w] = static_cast<int>(j);
        if (previous >= 0) {
            c.clock[j] = c.clock[static_cast<std::size_t>(previous)];
        }
        std::vector<std::size_t> dependent;
        for (std::size_t i = 0; i < j; ++i) {
            if (steps[i].who != steps[j].who && depend(steps[i].touches, steps[j].touches)) {
                dependent.push_back(i);
                for (std::size_t t = 0; t < c.clock[j].size(); ++t) {
                    c.clock[j][t] = std::max(c.clock[j][t], c.clock[i][t]);
                }
            }
        }
        c.clock[j][w] = c.index[j];
        // A take of a lock races with the take before it: its release is
        // what orders them, and what the holder did between may hide it.
        if (const std::size_t i = previous_take(steps, j); i < j) {
            reverse(i, j, steps, c, path);
        }
        // A race is with a move that nothing else before j comes after.
        for (const std::size_t i : dependent) {
            bool direct = previous < 0 || static_cast<std::size_t>(previous) < i ||
                          !c.before(i, static_cast<std::size_t>(previous), steps);
            for (std::size_t k = 0; direct && k < dependent.size(); ++k) {
                direct = dependent[k] <= i || !c.before(i, dependent[k], steps);
            }
            if (direct) {
                reverse(i, j, steps, c, path);
            }
        }
    }
}

// The moves after i that do not come after it, then j: a thread that can
// start them from the node before i reverses the race.
void Reducer::reverse(std::size_t i, std::size_t j, const std::vector<Move> &steps, const Clocks &c,
                      const std::vector<int> &path) {
    std::vector<std::size_t> v;
    for (std::size_t k = i + 1; k < j; ++k) {
        if (!c.before(i, k, steps)) {
            v.push_back(k);
        }
    }
    v.push_back(j);
    const int at = path[i];
    Node &n = nodes_[static_cast<std::size_t>(at)];
    std::vector<int> starts; // threads whose first move in v nothing in v comes before
    std::vector<int> met;
    for (std::size_t a = 0; a < v.size(); ++a) {
        const int who = steps[v[a]].who;
        if (among(met, who)) {
            continue;
        }
        met.push_back(who);
        bool first = true;
        for (std::size_t b = 0; first && b < a; ++b) {
            first = !c.before(v[b], v[a], steps);
        }
        // A thread that spins only spins again if moved.
        if (first && among(n.ready, who) && !among(n.spinning, who)) {
            starts.push_back(who);
        }
    }
    if (starts.empty()) {
        return; // the reversed order cannot be made
    }
    const bool covered = std::any_of(starts.begin(), starts.end(), [&n](int who) {
        return among(n.explored, who) || among(n.backtrack, who) || asleep_in(n.asleep, who);
    });
    if (covered) {
        return;
    }
    add(at, among(starts, steps[j].who) ? steps[j].who : starts.front());
}

// The pending work of node and of each node above it, one more or one less.
void Reducer::pend(int node, bool more) {
    for (int at = node; at >= 0; at = nodes_[static_cast<std::size_t>(at)].parent) {
        std::size_t &pending = nodes_[static_cast<std::size_t>(at)].pending;
        pending = more ? pending + 1 : pending - 1;
    }
}

// What is below the highest node above at, at itself included, with
// nothing pending is done with: its nodes are made free, so that the tree
// holds the paths still to branch from, not every run's. A node's pending
// work counts its subtree's, so the nodes below it have none either.
void Reducer::prune(int at) {
    if (at <= 0 || nodes_[static_cast<std::size_t>(at)].pending != 0) {
        return;
    }
    for (int up = nodes_[static_cast<std::size_t>(at)].parent;
         up > 0 && nodes_[static_cast<std::size_t>(up)].pending == 0;
         up = nodes_[static_cast<std::size_t>(up)].parent) {
        at = up;
    }
    auto &siblings =
        nodes_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(at)].parent)].children;
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [&](const auto &c) { return c.second == at; }),
                   siblings.end());
    std::vector<int> below{at};
    while (!below.empty()) {
        const int done = below.back();
        below.pop_back();
        for (const auto &[move, next] : nodes_[static_cast<std::size_t>(done)].children) {
            below.push_back(next);
        }
        nodes_[static_cast<std::size_t>(done)] = Node{};
        free_.push_back(done);
    }
}

void Reducer::add(int node, int who) {
    Node &n = nodes_[static_cast<std::size_t>(node)];
    n.backtrack.push_back(who);
    pend(node, true);
    ++waiting_;
    if (!n.queued) {
        n.queued = true;
        queue_.push_back(node);
    }
}

void Reducer::work() {
    std::unique_lock<std::mutex> lock(guard_);
    for (;;) {
        Job job;
        while (!(stopping_ = stopping_ || how_.stop()) && !next_job(job)) {
            if (running_ == 0) {
                changed_.notify_all();
                return;
            }
            changed_.wait(lock);
        }
        if (stopping_) {
            changed_.notify_all();
            return;
        }
        ++running_;
        lock.unlock();
        Run made;
        try {
            made = follow(how_, job.moves, job.asleep);
        } catch (...) {
            lock.lock();
            --running_;
            error_ = error_ ? error_ : std::current_exception();
            stopping_ = true;
            changed_.notify_all();
            return;
        }
        lock.lock();
        --running_;
        try {
            // An interrupted run's node is not pruned: the exploration stops.
            if (!made.outcome.interrupted) {
                const std::vector<int> path = take(job, made);
                pend(std::max(job.node, 0), false);
                prune(path.empty() ? 0 : path.back());
                // A run that stopped before its own node, which could not
                // follow its moves, leaves that node off its path; a node
                // freed has no parent.
                if (job.node > 0 && nodes_[static_cast<std::size_t>(job.node)].parent >= 0) {
                    prune(job.node);
                }
                tally(made);
            }
        } catch (...) {
            error_ = error_ ? error_ : std::current_exception();
            stopping_ = true;
        }
        changed_.notify_all();
    }
}

void Reducer::tally(const Run &made) {
    if (made.halt.kind == Halt::Asleep) {
        return;
    }
    explored_.classes += made.halt.kind == Halt::BadMove ? 0 : 1;
    how_.seen(made);
    if (how_.progress) {
        how_.progress(explored_.classes, waiting_);
    }
}

Explored Reducer::go() {
    const unsigned workers = run_workers(how_.workers);
    std::vector<std::thread> pool;
    try {
        for (unsigned i = 0; i < workers; ++i) {
            pool.emplace_back([this] { work(); });
        }
    } catch (const std::system_error &) {
        if (pool.empty()) {
            work();
        }
    }
    for (std::thread &t : pool) {
        t.join();
    }
    explored_.stopped = stopping_ && waiting_ > 0;
    if (error_) {
        try {
            std::rethrow_exception(error_);
        } catch (const std::exception &e) {
            explored_.failed = failure_of(e);
        }
        explored_.stopped = true;
    }
    return explored_;
}

} // namespace

// A bound and sleep sets do not go together: a class's one schedule may
// need more preemptions than another of the class, and the bound would lose
// both. Under a bound, every schedule within it runs.
Explored explore(const Exploring &how) {
    if (!how.reduce || how.preemptions >= 0) {
        return explore_every(how);
    }
    Reducer reducer(how);
    return reducer.go();
}

} // namespace trio

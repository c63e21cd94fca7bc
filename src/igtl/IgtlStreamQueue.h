#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace ot {

// Messages waiting for a slow reader, in order, coalesced so that what the
// reader finally receives for each device name is still the truth: per name at
// most one STATUS followed by at most one pose. A newer pose replaces the
// unsent one in its place; a STATUS removes the unsent pose it makes stale and
// replaces an unsent STATUS. Never is a name's STATUS and pose reordered, so
// "not present" can never be followed by an older pose. Other streamed
// messages (an image, TDATA, a keep-alive) keep only the newest per key.
// Replies to a client's requests are never coalesced, but at most
// `maxReplies` wait: beyond that the oldest is dropped. Every operation costs
// O(1) (hash look-ups).
template <typename T>
class IgtlStreamQueue {
public:
    enum class Slot { Pose, Status, Latest, Reply };
    struct Entry {
        T value;
        Slot slot;
        std::string key;
    };
    using const_iterator = typename std::list<Entry>::const_iterator;

    explicit IgtlStreamQueue(std::size_t maxReplies = 16) : maxReplies_(maxReplies) {}

    // Adds `value`. `key` is the device name for Pose and Status, and type and
    // name together for Latest; unused for Reply. Returns how many waiting
    // messages it displaced (dropped unsent).
    std::size_t push(T value, Slot slot, std::string key) {
        switch (slot) {
            case Slot::Pose: {
                Names& n = byName_[key];
                if (n.hasPose) {
                    n.pose->value = std::move(value);
                    return 1;
                }
                n.pose = append(std::move(value), slot, std::move(key));
                n.hasPose = true;
                return 0;
            }
            case Slot::Status: {
                Names& n = byName_[key];
                std::size_t displaced = 0;
                if (n.hasPose) {
                    entries_.erase(n.pose);
                    n.hasPose = false;
                    ++displaced;
                }
                if (n.hasStatus) {
                    n.status->value = std::move(value);
                    return displaced + 1;
                }
                n.status = append(std::move(value), slot, std::move(key));
                n.hasStatus = true;
                return displaced;
            }
            case Slot::Latest: {
                auto found = latest_.find(key);
                if (found != latest_.end()) {
                    found->second->value = std::move(value);
                    return 1;
                }
                const auto it = append(std::move(value), slot, key);
                latest_.emplace(std::move(key), it);
                return 0;
            }
            case Slot::Reply: {
                replies_.push_back(append(std::move(value), slot, std::string()));
                if (replies_.size() <= maxReplies_) return 0;
                entries_.erase(replies_.front());
                replies_.pop_front();
                return 1;
            }
        }
        return 0;
    }

    // Drops the waiting Latest message of `key`, if any; returns how many (0 or 1).
    std::size_t eraseLatest(const std::string& key) {
        auto found = latest_.find(key);
        if (found == latest_.end()) return 0;
        entries_.erase(found->second);
        latest_.erase(found);
        return 1;
    }

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }
    std::size_t replies() const { return replies_.size(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const T& front() const { return entries_.front().value; }

    // Removes the first message and gives it back.
    T takeFront() {
        Entry& e = entries_.front();
        switch (e.slot) {
            case Slot::Pose:
            case Slot::Status: {
                auto n = byName_.find(e.key);
                (e.slot == Slot::Pose ? n->second.hasPose : n->second.hasStatus) = false;
                if (!n->second.hasPose && !n->second.hasStatus) byName_.erase(n);
                break;
            }
            case Slot::Latest:
                latest_.erase(e.key);
                break;
            case Slot::Reply:
                replies_.pop_front();  // replies leave in their order
                break;
        }
        T value = std::move(e.value);
        entries_.pop_front();
        return value;
    }

    void clear() {
        entries_.clear();
        byName_.clear();
        latest_.clear();
        replies_.clear();
    }
    void swap(IgtlStreamQueue& other) {
        entries_.swap(other.entries_);
        byName_.swap(other.byName_);
        latest_.swap(other.latest_);
        replies_.swap(other.replies_);
        std::swap(maxReplies_, other.maxReplies_);
    }

private:
    using iterator = typename std::list<Entry>::iterator;
    struct Names {
        iterator status, pose;
        bool hasStatus = false, hasPose = false;
    };

    iterator append(T value, Slot slot, std::string key) {
        entries_.push_back(Entry{std::move(value), slot, std::move(key)});
        return std::prev(entries_.end());
    }

    std::list<Entry> entries_;
    std::unordered_map<std::string, Names> byName_;
    std::unordered_map<std::string, iterator> latest_;
    std::deque<iterator> replies_;
    std::size_t maxReplies_;
};

}  // namespace ot

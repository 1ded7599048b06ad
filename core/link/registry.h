// Driver objects named by handles that callers may get wrong (0, stale,
// foreign, or deleted while another thread still uses them).
//
// A call holds its object (a Hold on its stack) until it returns, as a handle
// table does: Delete takes the object out at once, so no new hold can be
// taken, waits until the other threads' holds let go, and destroys it. A
// Delete from inside a call on the same object (a handler run on the
// caller's thread) leaves the destruction to the end of that call: the holds
// of a thread are stack objects linked to each other, so Delete sees its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace Tolva::Link {

template <typename Key, typename Object>
class HoldRegistry {
  public:
    class Hold {
      public:
        // Empty when the key names no object (or there is no key).
        Hold(HoldRegistry& registry, std::optional<Key> key)
            : registry_(registry), object_(key ? registry.Find(*key) : nullptr) {
            if (object_) {
                below_ = top_;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
// A stack object on the list of this thread's holds: its destructor unlinks it.
#pragma GCC diagnostic ignored "-Wdangling-pointer"
#endif
                top_ = this;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            }
        }
        ~Hold() {
            if (!object_)
                return;
            top_ = below_;
            object_.reset();  // the last hold of a deleted object destroys it here
            registry_.Released();
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        explicit operator bool() const {
            return object_ != nullptr;
        }
        Object& operator*() const {
            return *object_;
        }
        Object* operator->() const {
            return object_.get();
        }

      private:
        friend class HoldRegistry;
        HoldRegistry& registry_;
        std::shared_ptr<Object> object_;
        const Hold* below_ = nullptr;  // the hold this thread made before, if any
        // The innermost hold of this thread.
        static inline thread_local const Hold* top_ = nullptr;
    };

    HoldRegistry() = default;
    HoldRegistry(const HoldRegistry&) = delete;
    HoldRegistry& operator=(const HoldRegistry&) = delete;
    ~HoldRegistry() {
        Clear();
    }

    // Under the registry's lock: choose(taken, count) picks a key (taken(k)
    // tells whether k names an object; count is how many do) or none; the
    // chosen key gets make(key). Returns the key, or none when no key was
    // chosen or make gave nothing (or threw).
    template <typename Choose, typename Make>
    std::optional<Key> Add(Choose choose, Make make) {
        std::lock_guard lock(lock_);
        const auto taken = [this](Key k) { return objects_.find(k) != objects_.end(); };
        const std::optional<Key> key = choose(taken, objects_.size());
        if (!key || taken(*key))
            return std::nullopt;
        try {
            std::shared_ptr<Object> object = make(*key);
            if (!object)
                return std::nullopt;
            objects_.emplace(*key, std::move(object));
        } catch (...) {
            return std::nullopt;
        }
        return key;
    }

    // True when an entry was removed; its object is destroyed once no other
    // thread holds it (at once when none does), outside the registry's lock:
    // its destruction waits for driver threads whose handlers may call back.
    bool Delete(Key key) {
        std::shared_ptr<Object> object;
        {
            std::unique_lock lock(lock_);
            const auto it = objects_.find(key);
            if (it == objects_.end())
                return false;
            object = std::move(it->second);
            objects_.erase(it);
            bool held_here = false;
            for (const Hold* h = Hold::top_; h != nullptr && !held_here; h = h->below_)
                held_here = h->object_ == object;
            if (!held_here) {
                deleting_.fetch_add(1);
                while (!released_.wait_for(lock, std::chrono::milliseconds(1),
                                           [&] { return object.use_count() == 1; })) {
                }
                deleting_.fetch_sub(1);
            }
        }
        object.reset();
        return true;
    }

    // Destroys every object still registered (the library is unloading).
    void Clear() {
        std::map<Key, std::shared_ptr<Object>> objects;
        {
            std::lock_guard lock(lock_);
            objects.swap(objects_);
        }
        objects.clear();
    }

  private:
    std::shared_ptr<Object> Find(Key key) {
        std::lock_guard lock(lock_);
        const auto it = objects_.find(key);
        return it == objects_.end() ? nullptr : it->second;
    }

    void Released() {
        // Only a waiting Delete needs to hear of it; one that looked just
        // before this hold went looks again a millisecond later.
        if (deleting_.load(std::memory_order_relaxed) > 0) {
            { std::lock_guard lock(lock_); }
            released_.notify_all();
        }
    }

    // Guarded by lock_; released_ tells a Delete that a hold went.
    std::map<Key, std::shared_ptr<Object>> objects_;
    std::mutex lock_;
    std::condition_variable released_;
    std::atomic<int> deleting_{0};  // Deletes waiting for holds to go
};

}  // namespace Tolva::Link

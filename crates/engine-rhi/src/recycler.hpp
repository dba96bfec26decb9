#pragma once

// Objects the application makes anew every frame (a command encoder, its
// passes, a command buffer) are kept when their last handle goes and handed
// out again, together with the handle's control block: a steady frame makes
// them without touching the heap, and their lists keep their capacity.

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace engine_rhi::detail {

template <class T>
class Recycler {
public:
    // An object in the state its default constructor gives (T::retire()
    // brought a kept one back there).
    static std::shared_ptr<T> make() {
        Recycler& r = instance();
        T* object = nullptr;
        {
            std::lock_guard lock(r.mutex_);
            if (!r.objects_.empty()) {
                object = r.objects_.back();
                r.objects_.pop_back();
            }
        }
        if (!object) object = new T();
        return std::shared_ptr<T>(object, Retire{}, BlockAllocator<T>{});
    }

private:
    static constexpr std::size_t kKept = 64;

    // Never destroyed: handles may go after the end of main.
    static Recycler& instance() {
        static Recycler* r = new Recycler;
        return *r;
    }

    struct Retire {
        void operator()(T* object) const {
            object->retire();
            Recycler& r = instance();
            {
                std::lock_guard lock(r.mutex_);
                if (r.objects_.size() < kKept) {
                    if (r.objects_.capacity() == 0) r.objects_.reserve(kKept);
                    r.objects_.push_back(object);
                    return;
                }
            }
            delete object;
        }
    };

    // The control blocks, one size per type, kept the same way.
    template <class U>
    struct BlockAllocator {
        using value_type = U;
        BlockAllocator() = default;
        template <class V>
        BlockAllocator(const BlockAllocator<V>&) {}

        static std::vector<void*>& blocks() {
            static auto* list = new std::vector<void*>;
            return *list;
        }
        static std::mutex& lock() {
            static auto* m = new std::mutex;
            return *m;
        }
        U* allocate(std::size_t n) {
            if (n == 1) {
                std::lock_guard guard(lock());
                auto& list = blocks();
                if (!list.empty()) {
                    void* p = list.back();
                    list.pop_back();
                    return static_cast<U*>(p);
                }
            }
            return static_cast<U*>(::operator new(n * sizeof(U)));
        }
        void deallocate(U* p, std::size_t n) {
            if (n == 1) {
                std::lock_guard guard(lock());
                auto& list = blocks();
                if (list.size() < kKept) {
                    if (list.capacity() == 0) list.reserve(kKept);
                    list.push_back(p);
                    return;
                }
            }
            ::operator delete(p);
        }
        template <class V>
        bool operator==(const BlockAllocator<V>&) const {
            return true;
        }
    };

    std::mutex mutex_;
    std::vector<T*> objects_;
};

}  // namespace engine_rhi::detail

/*
 * Stores one callable of any type in a fixed buffer, in place or as a pointer to a heap copy. The
 * constructor chooses the form and a matching table of call, move and destroy functions; the other
 * operations go through that table without knowing the type. A null table pointer means the task
 * is empty.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace host::dispatch {

// A move-only task. Callables of up to 64 bytes live inline, so submitting the usual closure
// (a few pointers and numbers) allocates nothing.
class Task {
  public:
    Task() = default;

    // The condition keeps this template from taking a Task itself as the callable and wrapping it
    // in another.
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F&& f) {  // NOLINT(google-explicit-constructor): tasks are written as lambdas
        using Callable = std::decay_t<F>;
        // A callable whose move may throw goes to the heap, because moving a Task is noexcept;
        // there just the pointer moves.
        if constexpr (sizeof(Callable) <= kInline &&
                      alignof(Callable) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<Callable>) {
            new (storage_) Callable(std::forward<F>(f));
            ops_ = &inlineOps<Callable>;
        } else {
            *reinterpret_cast<Callable**>(storage_) = new Callable(std::forward<F>(f));
            ops_ = &heapOps<Callable>;
        }
    }

    Task(Task&& other) noexcept : ops_(other.ops_) {
        if (ops_ != nullptr) {
            ops_->move(other.storage_, storage_);
            // The table's move has already destroyed or handed over the source's callable, so the
            // source must become empty or it would be destroyed twice.
            other.ops_ = nullptr;
        }
    }
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            ops_ = other.ops_;
            if (ops_ != nullptr) {
                ops_->move(other.storage_, storage_);
                other.ops_ = nullptr;
            }
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    // Requires a non-empty task; ops_ is not checked. The callable stays in place after the call,
    // until reset or destruction.
    void operator()() { ops_->call(storage_); }

    void reset() {
        if (ops_ != nullptr) {
            ops_->destroy(storage_);
            ops_ = nullptr;
        }
    }

  private:
    static constexpr std::size_t kInline = 64;

    struct Ops {
        void (*call)(void*);
        void (*move)(void* from, void* to);
        void (*destroy)(void*);
    };

    template <typename C>
    static constexpr Ops inlineOps{
        [](void* s) { (*std::launder(static_cast<C*>(s)))(); },
        [](void* from, void* to) {
            C* source = std::launder(static_cast<C*>(from));
            new (to) C(std::move(*source));
            source->~C();
        },
        [](void* s) { std::launder(static_cast<C*>(s))->~C(); },
    };

    template <typename C>
    static constexpr Ops heapOps{
        [](void* s) { (**static_cast<C**>(s))(); },
        [](void* from, void* to) { *static_cast<C**>(to) = *static_cast<C**>(from); },
        [](void* s) { delete *static_cast<C**>(s); },
    };

    alignas(std::max_align_t) unsigned char storage_[kInline];
    const Ops* ops_ = nullptr;
};

}  // namespace host::dispatch

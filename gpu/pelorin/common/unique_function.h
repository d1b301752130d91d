// A move-only, type-erased callable: work posted to another thread or deferred to a GPU tick.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Common {

/// Holds any callable invocable as Ret(Args...), moved in and never copied. Calling an empty one
/// is undefined; test it with operator bool.
template <typename Ret, typename... Args>
class UniqueFunction {
    class CallableBase {
    public:
        virtual ~CallableBase() = default;
        virtual Ret operator()(Args&&...) = 0;
    };

    template <typename Functor>
    class Callable final : public CallableBase {
    public:
        explicit Callable(Functor&& functor_) : functor{std::move(functor_)} {}
        Ret operator()(Args&&... args) override {
            return functor(std::forward<Args>(args)...);
        }

    private:
        Functor functor;
    };

public:
    UniqueFunction() = default;

    template <typename Functor,
              typename = std::enable_if_t<!std::is_same_v<std::decay_t<Functor>, UniqueFunction> &&
                                          std::is_invocable_r_v<Ret, std::decay_t<Functor>&, Args...>>>
    UniqueFunction(Functor&& functor)
        : callable{std::make_unique<Callable<std::decay_t<Functor>>>(std::decay_t<Functor>(std::forward<Functor>(functor)))} {}

    UniqueFunction(UniqueFunction&&) noexcept = default;
    UniqueFunction& operator=(UniqueFunction&&) noexcept = default;
    UniqueFunction(const UniqueFunction&) = delete;
    UniqueFunction& operator=(const UniqueFunction&) = delete;

    Ret operator()(Args... args) const {
        return (*callable)(std::forward<Args>(args)...);
    }

    explicit operator bool() const noexcept {
        return static_cast<bool>(callable);
    }

private:
    std::unique_ptr<CallableBase> callable;
};

} // namespace Common

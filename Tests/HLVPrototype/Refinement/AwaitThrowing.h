#pragma once

#include <QCoroTask>

#include <exception>
#include <optional>

namespace hlv::test {

namespace detail {
template <class T> QCoro::Task<std::optional<T>> capture(QCoro::Task<T> task, std::exception_ptr& error) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::nullopt;
}
} // namespace detail

// Like await(), for tasks that may throw: QCoro::waitFor never returns when the task ends with
// an exception, so the exception is caught inside and rethrown here.
template <class T> T awaitThrowing(QCoro::Task<T> task) {
    std::exception_ptr error;
    std::optional<T> result = QCoro::waitFor(detail::capture(std::move(task), error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

} // namespace hlv::test

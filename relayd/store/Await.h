#pragma once

#include "relayd/store/Completion.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

namespace fernpaste::relayd::store {

// Awaits a store call that answers through a Done<T>. The answer always resumes the
// coroutine from the loop, whether the store answered at once or later.
template <typename T, typename Start> boost::asio::awaitable<T> ask(Start start) {
    // Not a coroutine itself: GCC 12 destroys some captured temporaries of nested
    // coroutine calls twice.
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [start = std::move(start)](auto handler) mutable {
            auto executor = boost::asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            start(Done<T>([executor, shared](T value) {
                boost::asio::post(executor, [shared, value = std::move(value)]() mutable {
                    (*shared)(std::move(value));
                });
            }));
        },
        boost::asio::use_awaitable);
}

} // namespace fernpaste::relayd::store

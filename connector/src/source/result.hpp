// The result types of the source layer and its drivers: a value or an error text, awaited.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace pellox_connect::source {

template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;
template <class T>
using awaitable = boost::asio::awaitable<T>;

}  // namespace pellox_connect::source

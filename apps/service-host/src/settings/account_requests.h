#pragma once
// The settings window's conversations with the gates: a login (or the
// e-mailed code) and its answer, the account's device list, and renaming
// this device; each walked over the gate hosts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>  // must precede awaitable.hpp with Boost 1.74 and g++ 12
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "drovane/core/errors_fwd.h"
#include "drovane/core/gate_connection.h"
#include "drovane/core/gate_messages.h"

namespace drovane::service {

// The gates answer each of these requests within this time.
inline constexpr std::chrono::milliseconds kAccountAnswerLimit{15000};

// A login's answer that is not an error: login_ok, or the gate asks for the
// e-mailed code.
using LoginAnswer = std::variant<core::ServerMsg::LoginOk, core::ServerMsg::LoginOtpRequired>;
using LoginOutcome = std::expected<LoginAnswer, core::CoreError>;

// The answer to a login or verify_otp already sent on `conn`, within
// `limit`: login_ok, login_otp_required, login_failed (Locked when locked,
// else Rejected) or error (Rejected); other messages and frames are dropped.
// Signaling "login timeout", "ws closed" or the transport's text otherwise.
boost::asio::awaitable<LoginOutcome> login_with_timeout(core::GateConnection& conn,
                                                        std::chrono::milliseconds limit = kAccountAnswerLimit);

struct DeviceList {
  std::vector<core::DeviceEntry> devices;
  std::optional<std::uint32_t> device_limit;
};

// Connects to `url`, sends device_list and waits for device_list_result.
boost::asio::awaitable<std::expected<DeviceList, core::CoreError>> fetch_device_list(
    std::string url, std::string login_id, std::string password, std::chrono::milliseconds limit = kAccountAnswerLimit);

// A login outcome that is not an error, and the gate host that gave it.
struct AnsweredLogin {
  LoginAnswer answer;
  std::string host;
};

// The request loops: the hosts one after the other ("wss://host:port"),
// going on after Signaling and Io errors and stopping at any other error or
// at the first answer.
boost::asio::awaitable<std::expected<AnsweredLogin, core::CoreError>> account_login_task(
    std::vector<std::string> gates, std::uint16_t port, std::string login_id, std::string password,
    std::string device_token, std::chrono::milliseconds limit = kAccountAnswerLimit);

boost::asio::awaitable<std::expected<AnsweredLogin, core::CoreError>> verify_otp_task(
    std::vector<std::string> gates, std::uint16_t port, std::string login_id, std::string password, std::string code,
    std::string device_name, std::string device_id, std::chrono::milliseconds limit = kAccountAnswerLimit);

// The host that renamed the device.
boost::asio::awaitable<std::expected<std::string, core::CoreError>> rename_device_task(
    std::vector<std::string> gates, std::uint16_t port, std::string login_id, std::string password,
    std::string device_id, std::string alias, std::chrono::milliseconds limit = kAccountAnswerLimit);

}  // namespace drovane::service

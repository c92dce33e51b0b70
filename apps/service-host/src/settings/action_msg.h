#pragma once
// What a settings action tells the settings window, and the channel it
// tells it through.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "agent/launch_agent.h"
#include "drovane/base/channel_fwd.h"

namespace drovane::service {

struct ActionMsg {
  // Progress or success; the action goes on or has ended without error.
  struct Info {
    std::string text;
    bool operator==(const Info&) const = default;
  };
  // Failure; the action has ended.
  struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
  };
  // The account may register this PC: the proposed PC name.
  struct AccountChecked {
    std::string pc_name;
    bool operator==(const AccountChecked&) const = default;
  };
  // A second factor is needed: the masked e-mail address from the gate.
  struct OtpRequired {
    std::string email_masked;
    bool operator==(const OtpRequired&) const = default;
  };
  // The code was accepted: the device token (empty when the gate sent none).
  struct OtpVerified {
    std::string device_token;
    bool operator==(const OtpVerified&) const = default;
  };
  // The agent was written and started.
  struct Installed {
    bool operator==(const Installed&) const = default;
  };
  // The service status as is_agent_installed answers it.
  struct ServiceStatus {
    service::ServiceStatus status;
    bool operator==(const ServiceStatus&) const = default;
  };

  using Variant = std::variant<Info, Error, AccountChecked, OtpRequired, OtpVerified, Installed, ServiceStatus>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T&&> &&
      (!std::is_same_v<std::remove_cvref_t<T>, ActionMsg>)ActionMsg(T&& value)
      : v(std::forward<T>(value)) {}
  ActionMsg() = default;

  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
  bool operator==(const ActionMsg&) const = default;
};

// "Info(...)", "ServiceStatus(1)": for logs and test failures.
std::string describe(const ActionMsg& m);

using ActionChannel = base::Channel<ActionMsg>;

// The action's end of the channel: one per action, moved into it. Dropping
// it (the action has ended) closes the channel.
class ActionSender {
 public:
  explicit ActionSender(std::shared_ptr<ActionChannel> ch) : ch_(std::move(ch)) {}
  ActionSender(ActionSender&&) noexcept = default;
  ActionSender& operator=(ActionSender&&) noexcept = default;
  ActionSender(const ActionSender&) = delete;
  ActionSender& operator=(const ActionSender&) = delete;
  ~ActionSender();
  // Never waits. False (the message is dropped) once the window has dropped
  // the receiver.
  bool send(ActionMsg m) const;

 private:
  std::shared_ptr<ActionChannel> ch_;
};

// The window's end. Dropping it makes the action's later sends fail.
class ActionReceiver {
 public:
  explicit ActionReceiver(std::shared_ptr<ActionChannel> ch) : ch_(std::move(ch)) {}
  ActionReceiver(ActionReceiver&&) noexcept = default;
  ActionReceiver& operator=(ActionReceiver&&) noexcept = default;
  ActionReceiver(const ActionReceiver&) = delete;
  ActionReceiver& operator=(const ActionReceiver&) = delete;
  ~ActionReceiver();
  // A waiting message, without waiting.
  std::optional<ActionMsg> try_recv();
  // Nothing waits and the action has ended (its sender is gone).
  bool disconnected() const;
  // Waits for the next message until the deadline; nothing at the deadline
  // or once the action has ended and everything was taken.
  std::optional<ActionMsg> recv_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<ActionChannel> ch_;
};

// A new channel: the sender goes to the action, the receiver to the window
// in place of the previous one.
std::pair<ActionSender, ActionReceiver> make_action_channel();

}  // namespace drovane::service

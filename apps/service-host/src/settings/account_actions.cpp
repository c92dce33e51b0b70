#include "settings/settings_actions.h"

// g++ 12 mistakes Asio's recycling allocator for coroutine frames (the frame's
// own operator new and delete, which use the global ones inside) for a
// mismatched new/delete pair once the operator new is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <thread>
#include <utility>  // before awaitable.hpp (Boost 1.74)

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "agent/launch_agent.h"
#include "common/small_files.h"
#include "drovane/base/panic.h"
#include "drovane/base/process.h"
#include "drovane/base/text.h"
#include "drovane/core/errors.h"
#include "settings/pc_name.h"
#include "state/stored_state.h"

// The actions that sign in at a gate, apart from the captures and the
// launch-agent actions (settings_actions.cpp), which need no gate.
namespace drovane::service {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::CoreError;
using core::CoreErrorKind;
using core::ServerMsg;

namespace {

// Runs one task to its end on a fresh single-threaded runtime; the error is
// the text of a runtime that could not be built.
template <class T>
std::expected<T, std::string> run_on_fresh_runtime(asio::awaitable<T> task) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(*io, std::move(task), [&](std::exception_ptr e, T r) {
    failure = e;
    if (!e) result.emplace(std::move(r));
  });
  io->run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

std::string runtime_failure(const std::string& why) { return fmt::format("런타임 실패: {}", why); }

bool gate_refused(const CoreError& e) { return e.kind == CoreErrorKind::Rejected || e.kind == CoreErrorKind::Locked; }

// The install check after a login that was let in: this PC's place on the
// account's device list.
ActionMsg check_device_list(const std::expected<DeviceList, CoreError>& fetched, const InstallCheckInputs& in) {
  // A list that could not be fetched checks nothing: no limit is known.
  static const DeviceList kNone;
  const DeviceList& list = fetched ? *fetched : kNone;
  const core::DeviceEntry* mine = nullptr;
  for (const auto& d : list.devices) {
    if (d.device_id == in.device_id) {
      mine = &d;
      break;
    }
  }
  if (mine && !base::trim_white_space(mine->alias).empty()) return ActionMsg::AccountChecked{mine->alias};
  // The limit counts only for a PC the account does not hold yet: one
  // already registered can always be installed again.
  if (!mine && list.device_limit && *list.device_limit <= list.devices.size()) {
    if (*list.device_limit == 0)
      return ActionMsg::Error{"이 계정은 고정형 PC를 등록할 수 없습니다.\n고객지원으로 문의하세요."};
    return ActionMsg::Error{
        fmt::format("이 계정에 등록할 수 있는 PC(최대 {}대)가 모두 찼습니다.\n내 PC 목록에서 안 쓰는 PC를 지우거나 "
                    "채널을 추가하세요.",
                    *list.device_limit)};
  }
  return ActionMsg::AccountChecked{in.pc_name.empty() ? default_pc_name() : in.pc_name};
}

asio::awaitable<ActionMsg> install_check_task(InstallCheckInputs in) {
  auto login =
      co_await account_login_task(in.gates, in.port, in.login_id, in.password, in.device_token, in.answer_limit);
  if (!login) {
    const CoreError& e = login.error();
    co_return ActionMsg::Error{gate_refused(e) ? e.text : fmt::format("로그인 실패: {}", e)};
  }
  if (auto* otp = std::get_if<ServerMsg::LoginOtpRequired>(&login->answer))
    co_return ActionMsg::OtpRequired{otp->email_masked};
  std::string url = fmt::format("wss://{}:{}", login->host, core::kGateSignalPort);
  auto list = co_await fetch_device_list(std::move(url), in.login_id, in.password, in.answer_limit);
  co_return check_device_list(list, in);
}

asio::awaitable<ActionMsg> otp_check_task(OtpCheckInputs in) {
  auto answered = co_await verify_otp_task(in.gates, in.port, in.login_id, in.password, in.code, in.device_name,
                                           in.device_id, in.answer_limit);
  if (!answered) {
    const CoreError& e = answered.error();
    co_return ActionMsg::Error{gate_refused(e) ? e.text : fmt::format("인증 실패: {}", e)};
  }
  // The gate asks for a code again: this one was wrong.
  if (std::holds_alternative<ServerMsg::LoginOtpRequired>(answered->answer))
    co_return ActionMsg::Error{"인증 코드가 올바르지 않습니다. 다시 시도하세요."};
  const auto& ok = std::get<ServerMsg::LoginOk>(answered->answer);
  co_return ActionMsg::OtpVerified{ok.device_token.value_or("")};
}

// Steps 5 to 11 of register and install: the property list and the agent.
std::expected<void, std::string> install_agent(const RegisterInputs& in) {
  fs::path exe = in.service_executable.value_or(base::executable_path());
  // The system would not name the running program's file.
  if (exe.empty())
    return std::unexpected(
        fmt::format("current_exe: {}", std::make_error_code(std::errc::no_such_file_or_directory).message()));
  const auto plist = agent_plist_path();
  if (!plist) return std::unexpected(std::string("HOME을 알 수 없음"));
  std::error_code ec;
  fs::create_directories(plist->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("{} 생성 실패: {}", plist->parent_path().string(), ec.message()));
  if (auto written = write_file_atomically(*plist, agent_plist_text(exe), 0644); !written)
    return std::unexpected(fmt::format("plist 쓰기 실패: {}", written.error()));
  // The agent may not be loaded: a failure here means nothing.
  (void)run_launchctl({"bootout", agent_service_target()});
  if (auto started = enable_and_bootstrap_agent(*plist); !started)
    return std::unexpected(fmt::format("시작 실패: {}", started.error()));
  return {};
}

}  // namespace

void check_account_for_install(ActionSender tx, InstallCheckInputs in) {
  auto msg = run_on_fresh_runtime(install_check_task(std::move(in)));
  tx.send(msg ? std::move(*msg) : ActionMsg::Error{runtime_failure(msg.error())});
}

void verify_otp_action(ActionSender tx, OtpCheckInputs in) {
  auto msg = run_on_fresh_runtime(otp_check_task(std::move(in)));
  tx.send(msg ? std::move(*msg) : ActionMsg::Error{runtime_failure(msg.error())});
}

void register_and_install_action(ActionSender tx, RegisterInputs in) {
  // The credentials are written before the network and the service manager
  // are touched.
  const Creds creds{in.login_id, in.password, in.alias, in.device_id, in.gate, in.device_token};
  if (auto saved = save_creds(creds); !saved) {
    tx.send(ActionMsg::Error{fmt::format("자격 저장 실패: {}", saved.error())});
    return;
  }
  // The install goes on whatever the gate says about the name, even when no
  // gate could be reached: the daemon registers under the alias anyway.
  auto renamed = run_on_fresh_runtime(
      rename_device_task(in.gates, in.port, in.login_id, in.password, in.device_id, in.alias, in.answer_limit));
  if (!renamed) {
    tx.send(ActionMsg::Error{runtime_failure(renamed.error())});
    return;
  }
  tx.send(ActionMsg::Info{"서비스 등록·시작 중..."});
  if (auto installed = install_agent(in); !installed) {
    tx.send(ActionMsg::Error{fmt::format("서비스 설치 실패{}: {}", "", installed.error())});
    return;
  }
  tx.send(ActionMsg::Installed{});
}

}  // namespace drovane::service

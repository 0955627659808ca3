#include "safari-extension/SafariWebExtensionHandler.h"

#include <any>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "VelmoraWire/socket/SocketLocation.h"
#include "platform/standins/MainBundle.h"
#include "platform/system/Environment.h"
#include "safari-extension/ContainingAppLauncher.h"

namespace velmora {
namespace {

using nlohmann::json;

constexpr std::string_view noTeam = "none";
constexpr std::string_view noRelayPrefix = "cannot make the relay: ";
constexpr std::string_view noQueueThreadMessage = "no thread for a request: answered with an error";

// Completes `context` with one item whose user info holds `reply` alone.
void complete(platform::ExtensionContext& context, Bytes reply) {
  platform::ExtensionItem answer;
  answer.userInfo.emplace().emplace(std::string(platform::SFExtensionMessageKey), platform::JsonText{std::move(reply)});
  std::vector<platform::ExtensionItem> answers;
  answers.push_back(std::move(answer));
  context.completeRequestReturningItems(std::move(answers));
}

std::string_view sourceName(SocketLocation::Source source) {
  switch (source) {
    case SocketLocation::Source::override: return "override";
    case SocketLocation::Source::primary: return "primary";
    case SocketLocation::Source::fallback: return "fallback";
  }
  return {};
}

// What one request carries into the queue: the context to complete and the
// script's message, as a value or, when the host handed it over as JSON
// text, that text where it lies in the context's item.
struct Request {
  std::shared_ptr<platform::ExtensionContext> context;
  std::optional<json> message;
  const Bytes* messageText = nullptr;
};

const platform::UserInfoValue* userInfoValue(const platform::UserInfo& userInfo, std::string_view key) {
  const auto found = userInfo.find(key);
  return found == userInfo.end() ? nullptr : &found->second;
}

}  // namespace

AppexConnection::Plan SafariWebExtensionHandler::makePlan(const platform::SystemLog& log,
                                                          std::shared_ptr<const platform::LaunchHelper> helper) {
  const platform::InfoDictionary& infoDictionary = platform::mainBundleInfoDictionary();
  ContainingAppLauncher::Open open = ContainingAppLauncher::openWithWorkspace;
  if (helper) {
    // The helper opens only the application it was forked for, which is
    // this one; as with the workspace, the outcome is not waited on.
    open = [helper](const std::string&, const platform::Workspace::OpenConfiguration&) { (void)helper->launch(); };
  }
  auto launcher = std::make_shared<ContainingAppLauncher>(
      platform::mainBundleURL(), [log](std::string_view message) { log.info(message); }, std::move(open));
  // Inside the sandbox the usual home lookup leads into the container; the
  // application's socket lies under the real home.
  return AppexConnection::plan(&infoDictionary, platform::currentEnvironment(), SocketLocation::userHomeDirectory(),
                               std::move(launcher));
}

platform::LaunchHelper::Start SafariWebExtensionHandler::startInHelper() {
  return [appURL = ContainingAppLauncher::containingAppURL(platform::mainBundleURL())] {
    return platform::Workspace::startApplication(appURL);
  };
}

std::shared_ptr<SafariRelay> SafariWebExtensionHandler::makeRelay(const platform::SystemLog& log,
                                                                  const AppexConnection::Plan& plan) {
  log.info(planDescription(plan));
  return SafariRelay::make(plan.connector, SafariRelay::requestTimeout, SafariRelay::configWait,
                           [log](std::string_view message) { log.debug(message); });
}

std::shared_ptr<SafariRelay> SafariWebExtensionHandler::makeRelay(const platform::SystemLog& log) {
  return makeRelay(log, makePlan(log, nullptr));
}

std::string SafariWebExtensionHandler::planDescription(const AppexConnection::Plan& plan) {
  std::string text = "socket ";
  text.append(plan.socket.path).append(" (").append(sourceName(plan.socket.source)).append("), team ");
  text.append(plan.teamID ? std::string_view(*plan.teamID) : noTeam);
  return text;
}

void SafariWebExtensionHandler::beginRequest(std::shared_ptr<platform::ExtensionContext> context) const {
  // Shared, so handing the work item around never copies the message.
  auto request = std::make_shared<Request>(std::move(context), std::nullopt);
  std::optional<std::string> profileID;
  const std::vector<std::any>& items = request->context->inputItems();
  const auto* item = items.empty() ? nullptr : std::any_cast<platform::ExtensionItem>(&items.front());
  if (item != nullptr && item->userInfo) {
    if (const auto* message = userInfoValue(*item->userInfo, platform::SFExtensionMessageKey)) {
      // A UUID object is no message the relay could read; it stays absent.
      if (const auto* value = std::get_if<json>(message)) request->message = *value;
      if (const auto* text = std::get_if<platform::JsonText>(message)) request->messageText = &text->text;
    }
    if (const auto* profile = userInfoValue(*item->userInfo, platform::SFExtensionProfileKey)) {
      if (const auto* uuid = std::get_if<platform::UUID>(profile)) profileID = uuid->uuidString();
    }
  }

  std::function<void()> work = [request, profileID, relay = relay_, log = log_] {
    Bytes reply;
    try {
      SafariRelay& served = relay();
      reply = request->messageText ? served.handleText(*request->messageText, profileID)
                                   : served.handle(request->message, profileID);
    } catch (const std::exception& error) {
      // The relay could not be built; the
      // next request tries again. This one is answered with the reason.
      log.info(std::string(noRelayPrefix) + error.what());
      reply = SafariRelay::unservedReply(profileID);
    }
    complete(*request->context, std::move(reply));
  };
  // An exchange may take many seconds: one that cannot have a thread of its
  // own is answered at once rather than run on the host's thread, where
  // every later request would wait for it.
  if (!queue_.tryAsync(work)) {
    log_.info(noQueueThreadMessage);
    complete(*request->context, SafariRelay::unservedReply(profileID));
  }
}

}  // namespace velmora

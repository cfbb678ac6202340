#include "orvel-edge/internal/api/system/upgrade/online/service.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/jsonread.h"
#include "common/strings.h"
#include "common/text_forms.h"
#include "orvel-edge/internal/server/acting_user.h"
#include "orvel-edge/internal/server/http_error.h"
#include "orvel-edge/lib/web/router.h"
#include "orvel-edge/pkg/logging/audit/client/client.h"
#include "orvel-edge/pkg/osi/system/upgrade/online/krt.h"

namespace orvel::edge::api::online {
namespace {

namespace upgrade = osi::online;

template <class T>
void AnswerList(web::Context& c, const Result<std::vector<T>>& items) {
  if (!items) throw server::HttpError(500, items.error().message());
  c.res.Json(200, {{"data", upgrade::ListJson(*items)}, {"count", items->size()}});
}

// A Debian package name (two or more of a-z, 0-9, "+", "-", ".", beginning with a
// letter or digit), optionally with ":" and an architecture (a-z, 0-9, "-").
bool IsPackageName(std::string_view name) {
  const size_t colon = name.find(':');
  const std::string_view package = name.substr(0, colon);
  auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (package.size() < 2 || !lower_alnum(package.front())) return false;
  for (char c : package) {
    if (!lower_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view arch = name.substr(colon + 1);
  if (arch.empty()) return false;
  for (char c : arch) {
    if (!lower_alnum(c) && c != '-') return false;
  }
  return true;
}

// The package names of an upgrade request; none without a body.
std::vector<std::string> ReadPackages(const web::Request& req) {
  if (req.content_length == 0) return {};
  const std::string& body = req.Body();
  auto doc = TrimSpace(body).empty() ? Result<nlohmann::json>(Fail(Error::New("EOF"))) : ParseJson(body);
  if (!doc) throw server::HttpError(400, doc.error().message());
  std::vector<std::string> packages;
  if (auto st = JsonRecord(*doc, "UpgradeRequest").Field("packages", packages).Finish(); !st) {
    throw server::HttpError(400, st.error().message());
  }
  // Each name is one argument of apt's command line: one that begins with "-" would be
  // read as an option ("-o APT::...=" can run any program), anything but a package name
  // as a pattern ("*"), a file ("./x.deb", "a/b") or a version to go to ("name=1.0", a
  // downgrade), and a name ending in "-" or "+" as an action on that package.
  for (const std::string& name : packages) {
    if (name.starts_with("-")) {
      throw server::HttpError(400, fmt::format("invalid package name {}: must not begin with \"-\"", Quote(name)));
    }
    if (!IsPackageName(name)) {
      throw server::HttpError(400, fmt::format("invalid package name {}: not a Debian package name", Quote(name)));
    }
    // apt reads a last "-" as "remove this package" and a last "+" as "install it".
    if (name.ends_with("-") || name.ends_with("+")) {
      throw server::HttpError(400, fmt::format("invalid package name {}: must not end in \"-\" or \"+\"", Quote(name)));
    }
  }
  return packages;
}

}  // namespace

Service::Service(core::Bootstrap& root, std::shared_ptr<const upgrade::Provider> provider,
                 task_manager::TaskQueue& queue)
    : root_(root), provider_(std::move(provider)), task_queue_(queue) {}

Status Service::Start() {
  auto g = root_.Router().Group(kGroupPath);
  g.GET("/packages", [this](web::Context& c) { GetPackages(c); });
  g.GET("/upgradable-packages", [this](web::Context& c) { GetUpgradePackages(c); });
  g.GET("/sources", [this](web::Context& c) { GetSources(c); });
  g.POST("/update", [this](web::Context& c) { Update(c); });
  g.POST("/upgrade", [this](web::Context& c) { Upgrade(c); });
  return {};
}

void Service::GetPackages(web::Context& c) { AnswerList(c, provider_->GetPackages()); }

void Service::GetUpgradePackages(web::Context& c) { AnswerList(c, provider_->GetUpgradePackages()); }

void Service::GetSources(web::Context& c) { AnswerList(c, provider_->GetSources()); }

void Service::Update(web::Context& c) {
  if (auto st = provider_->Update(); !st) throw server::HttpError(500, st.error().message());
  (void)audit::client::Post("MA39", {});
  c.res.Json(200, {{"message", "update success"}});
}

void Service::Upgrade(web::Context& c) {
  std::vector<std::string> packages = ReadPackages(c.req);
  if (c.req.Query("dry-run") == "true") {
    auto plan = provider_->UpgradeDry(packages);
    if (!plan && plan.error().Is(upgrade::ErrUnknownPackage)) throw server::HttpError(404, plan.error().message());
    AnswerList(c, plan);
    return;
  }
  auto task = task_manager::NewTask(
      "online-upgrade", server::GetUserName(c.req), "", 0,
      [provider = provider_](const Context& ctx, const task_manager::UserData& ud) {
        return provider->Upgrade(ctx, ud);
      },
      std::move(packages));
  if (!task) throw server::HttpError(500, task.error().message());
  // The record as queued: the worker may start the task before the answer is written.
  nlohmann::ordered_json record = (*task)->ToJson();
  if (auto added = task_queue_.AddTask(*task); !added) throw server::HttpError(500, added.error().message());
  c.res.Json(200, {{"data", std::move(record)}, {"message", "check the task manager for progress"}});
}

std::unique_ptr<core::Service> New(core::Bootstrap& root) {
  return std::make_unique<Service>(root, std::make_shared<upgrade::KRTProvider>(), task_manager::GetTaskQueue());
}

}  // namespace orvel::edge::api::online

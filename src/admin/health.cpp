#include "admin/health.h"

#include <grpcpp/ext/health_check_service_server_builder_option.h>

#include <utility>

#include "log/log.h"

namespace corvane::admin {

void prepareHealthService(::grpc::ServerBuilder& builder, bool enabled) {
  if (enabled) {
    ::grpc::EnableDefaultHealthCheckService(true);
    return;
  }
  // A null service in this option means "none" for this server alone.
  builder.SetOption(std::make_unique<::grpc::HealthCheckServiceServerBuilderOption>(nullptr));
}

HealthPublisher::HealthPublisher(::grpc::Server& server, std::shared_ptr<const Readiness> readiness,
                                 HealthOptions options)
    : health_(server.GetHealthCheckService()),
      readiness_(std::move(readiness)),
      options_(std::move(options)) {
  // grpc++ starts the whole-server name at SERVING; nothing is known yet.
  publish(false);
  thread_ = std::thread([this] { loop(); });
}

HealthPublisher::~HealthPublisher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HealthPublisher::publish(bool serving) {
  if (health_ == nullptr) return;
  health_->SetServingStatus(serving);
  for (const auto& name : options_.services) health_->SetServingStatus(name, serving);
}

bool HealthPublisher::publishNow() {
  ReadinessReport report = readiness_ ? readiness_->check() : ReadinessReport{true, false, {}};
  std::lock_guard lock(mu_);
  if (drained_) return false;
  publish(report.ready);
  const int now = report.ready ? 1 : 0;
  if (now != last_) {
    log::Fields fields;
    for (const auto& p : report.parts) {
      if (!p.ready) fields.emplace_back(p.part, p.reason);
    }
    if (report.ready) {
      log::info(log::mainLog(), "health SERVING", fields);
    } else if (last_ != -1 || !fields.empty()) {
      log::warn(log::mainLog(), "health NOT_SERVING", fields);
    }
    last_ = now;
  }
  return report.ready;
}

void HealthPublisher::drain() {
  std::lock_guard lock(mu_);
  if (drained_) return;
  drained_ = true;
  // Shutdown sets every name NOT_SERVING, ends open Watch streams with it and ignores any
  // later status, so nothing can turn the server back to SERVING while it drains.
  if (health_ != nullptr) health_->Shutdown();
}

void HealthPublisher::loop() {
  std::unique_lock lock(mu_);
  while (!stopping_ && !drained_) {
    lock.unlock();
    publishNow();
    lock.lock();
    cv_.wait_for(lock, options_.period, [this] { return stopping_ || drained_; });
  }
}

}  // namespace corvane::admin

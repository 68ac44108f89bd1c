// quillmoor-fake-peers: the loopback fakes of the sign-in service and the
// portal as one program, for runs of the whole application (the real-window
// checks) and for trying the account and the inbox by hand.
//
//   quillmoor-fake-peers
//
// Once both fakes listen it prints one JSON line on its standard output:
//
//   {"service":"https://127.0.0.1:P/v1","project":"quillmoor-test",
//    "portal":"https://127.0.0.1:Q","control":"http://127.0.0.1:R",
//    "ca":"/tmp/quillmoor-pki-…/ca.pem"}
//
// and serves until its standard input ends or it gets SIGTERM or SIGINT (so a
// test that dies takes it along). Both use certificates of a CA made at start
// (`ca`), which only a test build trusts. The service keeps real accounts
// (e-mailed codes, passwords, sessions, JWTs); the portal knows the account of
// every JWT the service made and keeps the messages it is sent in one thread.
//
// Control, plain HTTP on loopback:
//   GET  /code?email=ADDRESS  {"code":"123456"}: the code last e-mailed to the
//                             address; 404 when none is waiting
//   POST /reply               body {"body":TEXT}: the maker answers in the
//                             thread, which the next sync brings; {"id":N}
//   POST /update              body {"version":TEXT or null}: the portal offers
//                             that update from now on (null: none); {}
//   GET  /requests            {"service":[…],"portal":[…]}: every request so
//                             far as {"method","target","headers","body"}
//                             (headers as [name, value] pairs), in order
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/portal_fake.hpp"
#include "tests/support/service_fake.hpp"

namespace {

nlohmann::ordered_json requests_json(const testsupport::FakeServer& fake) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : fake.requests()) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto& h : r.headers) headers.push_back({h.name, h.value});
    list.push_back(
        nlohmann::ordered_json{{"method", r.method}, {"target", r.target}, {"headers", headers}, {"body", r.body}});
  }
  return list;
}

void answer_json(httplib::Response& response, int status, const nlohmann::ordered_json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

int main() {
  // Every thread started from here on inherits the blocked signals, so only
  // the wait at the end takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const testsupport::Pki& pki = testsupport::test_pki();
  testsupport::ServiceFake service(pki);
  service.keep_users = true;
  testsupport::PortalFake portal(pki);
  portal.identify = [&service](const std::string& jwt) { return service.email_of_jwt(jwt); };

  httplib::Server control;
  control.Get("/code", [&](const httplib::Request& request, httplib::Response& response) {
    auto code = service.last_code(request.get_param_value("email"));
    if (!code) return answer_json(response, 404, {{"error", "no code is waiting for that address"}});
    answer_json(response, 200, {{"code", *code}});
  });
  control.Post("/reply", [&](const httplib::Request& request, httplib::Response& response) {
    auto in = nlohmann::json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.contains("body") || !in["body"].is_string())
      return answer_json(response, 400, {{"error", "expected {\"body\": text}"}});
    answer_json(response, 200, {{"id", portal.add_reply(in["body"].get<std::string>())}});
  });
  control.Post("/update", [&](const httplib::Request& request, httplib::Response& response) {
    auto in = nlohmann::json::parse(request.body, nullptr, false);
    if (!in.is_object() || !in.contains("version") || !(in["version"].is_string() || in["version"].is_null()))
      return answer_json(response, 400, {{"error", "expected {\"version\": text or null}"}});
    portal.offer_update(in["version"].is_null() ? std::nullopt : std::optional(in["version"].get<std::string>()));
    answer_json(response, 200, nlohmann::ordered_json::object());
  });
  control.Get("/requests", [&](const httplib::Request&, httplib::Response& response) {
    answer_json(response, 200, {{"service", requests_json(service)}, {"portal", requests_json(portal)}});
  });
  const int control_port = control.bind_to_any_port("127.0.0.1");
  if (control_port <= 0) {
    std::fputs("quillmoor-fake-peers: the control port could not be opened\n", stderr);
    return 1;
  }
  std::thread control_thread([&control] { control.listen_after_bind(); });

  nlohmann::ordered_json ready{{"service", service.endpoint()},
                               {"project", testsupport::ServiceFake::kProject},
                               {"portal", portal.url()},
                               {"control", "http://127.0.0.1:" + std::to_string(control_port)},
                               {"ca", pki.ca_pem.string()}};
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  // The end of the standard input counts as a stop request.
  std::thread([] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();

  int taken = 0;
  sigwait(&stop_signals, &taken);
  control.stop();
  control_thread.join();
  return 0;
}

// A hundred workspace requests one after another (the GET of the session with its cookie), the
// connections they cost counted at the fake workspace, which keeps a connection open as long as
// the client does. Each iteration builds a new client, as the program does once at start-up, and
// sends the hundred through it: the counter "connects" is per iteration. Beside it, in the same
// run, the same hundred requests each through a client of its own, so that every one opens its
// own TCP connection and TLS session, as the workspace client did before it kept connections.
#include <benchmark/benchmark.h>

#include <string>

#include "core/workspace_client.hpp"
#include "core/workspace_endpoints.hpp"
#include "peers/fake_workspace.hpp"

namespace {

using namespace bv;

constexpr int kRequests = 100;

test::FakeWorkspace& workspace() {
    static test::FakeWorkspace instance;
    return instance;
}

bool session_get(const std::shared_ptr<const core::WorkspaceClient>& client,
                 const std::string& cookie) {
    core::WorkspaceRequest request;
    request.client = client;
    request.path = std::string(core::kWorkspaceSessionPath);
    request.cookie = cookie;
    return core::send_workspace_request(std::move(request)).has_value();
}

void run(benchmark::State& state, bool client_per_request) {
    auto& fake = workspace();
    fake.serve_session({{"contractVersion", 1}});
    const std::string cookie = fake.session_cookie_header();
    const std::size_t before = fake.connections();
    for (auto _ : state) {
        auto client = fake.client();
        for (int i = 0; i < kRequests; ++i) {
            if (client_per_request)
                client = fake.client();
            if (!session_get(client, cookie))
                state.SkipWithError("request failed");
        }
    }
    state.counters["connects"] = benchmark::Counter(
        static_cast<double>(fake.connections() - before) / static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations() * kRequests);
}

void BM_HundredRequestsOneClient(benchmark::State& state) {
    run(state, false);
}

void BM_HundredRequestsClientEach(benchmark::State& state) {
    run(state, true);
}

BENCHMARK(BM_HundredRequestsOneClient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HundredRequestsClientEach)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

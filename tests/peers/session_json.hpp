// The session the fake workspace answers for a signed-in account, built in one place so that a
// change to the session's shape is made once. Every field has a value that makes an active,
// unexpired session; a test names only the fields it is about.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace bv::test {

struct SessionShape {
    std::string session_id = "11111111-1111-4111-8111-111111111111";
    std::string actor = "22222222-2222-4222-8222-222222222222";
    std::string role = "owner";
    std::vector<std::string> permissions = {"attendance:write", "organization:write"};
    std::vector<std::string> branches = {};
    std::string organization = "44444444-4444-4444-8444-444444444444";
    std::string expires_at = "2030-01-01T00:00:00Z";
};

nlohmann::json session_json(const SessionShape& shape = {});

}  // namespace bv::test

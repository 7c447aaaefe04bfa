#pragma once
// The technician's bearer token across restarts: one file in the user's configuration folder holding
// exactly the blob of the platform's protect operation. None of these operations reports a failure.
#include <functional>
#include <string>

// The stored sign-in as the host uses it (App::tokens), so that tests give a store of their own.
struct TokenStore {
  std::function<std::string()> load;  // empty when there is none that can be read
  std::function<void(const std::string& token)> save;
  std::function<void()> remove;
};

// The product's store: the file below.
TokenStore fileTokenStore();

std::string tokenPath();
void saveToken(const std::string& token);  // token is never empty
std::string loadToken();                   // empty when there is none that can be read
void deleteToken();

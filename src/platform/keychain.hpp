// Generic-password items addressed by service and account. Outside test mode they live in the
// desktop's Secret Service; callers that have a test-mode file form choose it themselves
// (this layer never writes a plain file).
//
// Every call returns within a bound: the service is given about two minutes to answer (time for a
// person to answer its unlock prompt), after which the call ends with kKeychainNoAnswer; once the
// program gives up on the keychain as it quits, pending and later calls end with it at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Status codes as the callers know them: 0 success, otherwise non-zero.
inline constexpr int kKeychainOk = 0;
inline constexpr int kKeychainDuplicateItem = -25299;
inline constexpr int kKeychainItemNotFound = -25300;
inline constexpr int kKeychainInteractionNotAllowed = -25308;  // locked or no keyring
inline constexpr int kKeychainFailure = -25293;                 // any other backend failure
inline constexpr int kKeychainNoAnswer = -25330;                // no answer in time, or given up

// A read that tells a missing item from one that cannot be read right now.
struct KeychainRead {
    // kKeychainOk (data holds the item's bytes), kKeychainItemNotFound, or the failure:
    // kKeychainInteractionNotAllowed (locked collection, refused prompt, no service),
    // kKeychainNoAnswer or kKeychainFailure. After a failure the item may well exist.
    int status = kKeychainItemNotFound;
    std::string data;
};
KeychainRead keychain_read_status(const std::string& service, const std::string& account);

// The item's data, or nothing when it is missing or cannot be read (locked, refused, no service).
// Callers that would write back what they read use keychain_read_status instead.
std::optional<std::string> keychain_read(const std::string& service, const std::string& account);
// Adds the item, or updates its data when it exists. Returns the status.
int keychain_write(const std::string& service, const std::string& account, const std::string& data);
// Removes the item. Returns the status (kKeychainItemNotFound when there was none).
int keychain_delete(const std::string& service, const std::string& account);

// The program is quitting: every call still waiting for the service ends now with
// kKeychainNoAnswer (the service is told to drop it), and so does every later call. Any thread.
void keychain_give_up();

// Shortens how long a call waits for the service's answer (tests of the bound only; a limit of 0
// restores the program's own).
void set_keychain_answer_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace platform

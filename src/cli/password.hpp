// Reading a password: from standard input on request, an environment variable, or a no-echo
// prompt on the terminal. The password lives in a byte buffer that wipes itself.
#pragma once

#include <cstddef>
#include <memory>
#include <stop_token>
#include <string_view>

#include "errs/errs.hpp"
#include "util/io.hpp"
#include "util/secret_buffer.hpp"

namespace tamrix::cli {

using util::SecretBuffer;

// The warning line (newline included) printed when a password is given as a flag value. The
// text "<value>" is literal: the password itself is never printed.
inline constexpr std::string_view kPasswordFlagWarning =
    "WARNING: --password=<value> exposes the password to the OS process list. Use "
    "--password-stdin or TAMRIX_PASSWORD instead.\n";

// The warning line printed when the partner's activation token is given as a flag value.
inline constexpr std::string_view kTokenFlagWarning =
    "WARNING: a token given with --token is visible to other users in the OS process list. Use "
    "--token-stdin or TAMRIX_PARTNER_TOKEN instead.\n";

// Reads one line from `fd` up to the first newline (not included) or the end of input, byte by byte
// so nothing after the line is consumed. A stop request ends the wait with errs::error::canceled();
// a read failure is the operating system's error.
errs::Result<SecretBuffer> readSecretLine(int fd, std::stop_token stop = {});

// Gets a password from the first source that applies, never falling through from a chosen one:
//  1. `fromStdin`: the first line of `stdinFd` (read byte by byte, so nothing after the line is
//     consumed), trailing CR/LF removed; end of input ends the line (an empty password is fine);
//  2. the environment variable `envName` when it is set and non-empty, untrimmed (secretEnv: the
//     value takeSecretEnv took out of the environment);
//  3. `noPrompt`: a usage error naming --password-stdin and `envName`;
//  4. `stdinFd` is a terminal: `prompt` on `promptOut`, a no-echo line read (backspace edits, CR is
//     dropped), the terminal restored, then a newline on `promptOut` (also after a failure);
//  5. otherwise a usage error ("stdin is not a terminal; ...").
// Waiting for input also watches `stop`: a stop request ends the read at once with
// errs::error::canceled(). Every other failure is a usage error without a hint.
errs::Result<SecretBuffer> readPassword(bool fromStdin, std::string_view envName, std::string_view prompt,
                                        bool noPrompt, util::Writer& promptOut, int stdinFd = 0,
                                        std::stop_token stop = {});

// The environment variables that may carry a secret into a command.
inline constexpr const char* kSecretEnvVars[] = {"TAMRIX_PASSWORD", "TAMRIX_PARTNER_TOKEN"};

// Overwrites the value of every environment entry named `name` with zeros in place (also the
// copy the process started with, which /proc/<pid>/environ shows) and removes the variable.
void scrubEnv(const char* name);

// Takes the variables of kSecretEnvVars out of the environment: each value is kept in a buffer
// that wipes itself, then scrubbed with scrubEnv, so that /proc/<pid>/environ no longer shows it
// while the command runs. Called once when the process starts, before any other thread.
void takeSecretEnv();
// The value of a variable of kSecretEnvVars: the one takeSecretEnv took, else the environment's
// (read in place); empty when neither has one. Valid until wipeSecretEnv or a change of the
// environment.
std::string_view secretEnv(std::string_view name);
// Wipes the values takeSecretEnv took.
void wipeSecretEnv();

}  // namespace tamrix::cli

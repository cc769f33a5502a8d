// Finding, reading and checking the configuration file, and the path
// operations that depend on where the executable and that file live.
//
// The reader state (file name, search directories, ConfigFilePath) is
// process-wide and set up on first use; it is written on the entry point's
// thread before any other thread starts and only read afterwards.
#ifndef CORVANE_SERVICES_CONFIG_CONFIG_H_
#define CORVANE_SERVICES_CONFIG_CONFIG_H_

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "models/corvane_error.h"
#include "services/config/configuration.h"

namespace corvane::config {

// Resets the reader: name "config", search directories the executable's
// directory then the working directory (both absolute, duplicates dropped),
// ConfigFilePath the executable's directory joined with "config.yml", and the
// record back to its defaults. Runs implicitly on first use; safe to repeat.
void setConfigFileDefaults();

// Takes the --config path: makes it absolute, uses its file name without the
// last extension as the name to search for, appends its directory to the
// search directories (once) and makes it the ConfigFilePath. Fails only when
// the path cannot be made absolute (empty, NUL byte, no working directory).
Status<Error> SetConfigFilePath(std::string_view path);

// Searches, reads, decodes and checks the file into MutableConfig(); reports
// on the plain logger. Errors: 201, 202, 211, 212, 213 (models::errors).
// The record in force is changed only when the whole read succeeds.
Status<models::CorvaneError> ReadConfigFile();

// The file the last successful ReadConfigFile read (UTF-8), or empty.
std::string LoadedConfigFilePath();

// One line of a read (a clamp's warning, the failure), as the plain logger
// writes it but without its time stamp.
using ReadLineSink = std::function<void(const std::string& line)>;

// Why a read failed: the error a start ends with and the line it prints.
struct ReadFailure {
  models::CorvaneError error;
  std::string line;
};

// The read of a reload: the file that ReadConfigFile found (found again by
// the search when none was read yet), through the same decoder, clamps and
// checks, into a new record; the record in force is not touched. Each line
// goes to `line`.
Result<Configuration, ReadFailure> ReadConfigAgain(const ReadLineSink& line);

// The absolute path of the configuration file as the program knows it (UTF-8).
const std::string& ConfigFilePath();

// The directory of the running executable (or the one set for testing).
std::string GetExecutableDirectory();

// The directory part of ConfigFilePath().
std::string GetConfigFileDirectory();

// An absolute path unchanged; a relative one joined to the executable's
// directory. An empty path stays empty.
std::string ResolveSslCertificatePath(std::string_view path);

// True when every entry is an IPv4 address in dotted decimal or an IPv6
// address in text form, without prefix length, zone or host name. An empty
// list is valid.
bool ValidateTrustedProxies(const std::vector<std::string>& proxies);

// One plain-logger warning line for each valid trusted proxy that is not the
// canonical text of its address (dotted IPv4, RFC 5952 IPv6, IPv4-mapped
// addresses as dotted IPv4), which is how remote addresses are written, so
// that an administrator sees why connections from it are refused. The line
// names the canonical form.
std::vector<std::string> TrustedProxyWarnings(
    const std::vector<std::string>& proxies);

// Makes GetExecutableDirectory() return `directory` (empty: the real one
// again). Takes effect for the search at the next setConfigFileDefaults().
void SetExecutableDirectoryForTesting(std::string directory);

}  // namespace corvane::config

#endif  // CORVANE_SERVICES_CONFIG_CONFIG_H_

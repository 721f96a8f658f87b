// The collector's environment file: assignments such as DEFAULT_DB_PASSWORD=... in "default.env"
// of the working folder, each setting its variable unless the environment already has it.
//
//   LoadEnvFile("default.env");   // before anything reads the environment
//
// Since the file may hold a password, it is read only when it is a regular file (not a link)
// owned by root or by the program's user and writable by nobody else; any other file is ignored
// with a warning. A missing or unreadable file is ignored silently.
//
// Lines: NAME=value, optionally after "export "; blank lines and lines beginning with "#" are
// skipped; a value in double quotes may hold \n, \t, \" and \\, one in single quotes is taken as
// written, and an unquoted one ends before " #".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zelk::plugins::rabbitmq {

// The assignments of an environment file's text, later ones replacing earlier ones.
std::map<std::string, std::string> ParseEnvFile(std::string_view text);

void LoadEnvFile(const std::string& path);

}  // namespace zelk::plugins::rabbitmq

// Test support for request intake: the CGI variables of the test process,
// set for one test and restored afterwards, and standard input fed from text.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdio_ext.h>
#include <unistd.h>

namespace kuv_test {

// Sets exactly the given variables among the ones a request reads (the
// others are unset) and restores every one of them when it goes.
class cgi_variables {
  public:
    explicit cgi_variables(const std::map<std::string, std::string> &set) {
        for (const char *name : names) {
            const char *old = getenv(name);
            saved_.push_back(old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (const auto &[name, value] : set) setenv(name.c_str(), value.c_str(), 1);
    }
    ~cgi_variables() {
        for (size_t i = 0; i < saved_.size(); ++i)
            if (saved_[i])
                setenv(names[i], saved_[i]->c_str(), 1);
            else
                unsetenv(names[i]);
    }
    cgi_variables(const cgi_variables &) = delete;
    cgi_variables &operator=(const cgi_variables &) = delete;

    static constexpr const char *names[] = {
        "REQUEST_METHOD", "QUERY_STRING", "PATH_INFO", "PATH_TRANSLATED", "REMOTE_ADDR",
        "REMOTE_HOST", "HTTP_REFERER", "HTTP_USER_AGENT", "CONTENT_LENGTH", "SECRET_TOKEN"};

  private:
    std::vector<std::optional<std::string>> saved_;
};

// Standard input reads the given text while the object lives.
class stdin_text {
  public:
    explicit stdin_text(const std::string &text) {
        char path[] = "/tmp/kuv-stdin-XXXXXX";
        int fd = mkstemp(path);
        unlink(path);
        (void)!write(fd, text.data(), text.size());
        lseek(fd, 0, SEEK_SET);
        saved_ = dup(0);
        __fpurge(stdin);
        dup2(fd, 0);
        close(fd);
        clearerr(stdin);
    }
    ~stdin_text() {
        __fpurge(stdin);
        dup2(saved_, 0);
        close(saved_);
        clearerr(stdin);
    }
    stdin_text(const stdin_text &) = delete;
    stdin_text &operator=(const stdin_text &) = delete;

  private:
    int saved_;
};

} // namespace kuv_test

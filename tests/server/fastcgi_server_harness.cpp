#include "fastcgi_server_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kuv_server {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

const char *name_of(fastcgi_kind kind) {
    switch (kind) {
    case fastcgi_kind::nginx: return "nginx";
    case fastcgi_kind::lighttpd: return "lighttpd";
    case fastcgi_kind::apache: return "apache";
    }
    return "?";
}

std::vector<std::string> programs_of(fastcgi_kind kind) {
    switch (kind) {
    case fastcgi_kind::nginx: return {"nginx", "spawn-fcgi", "curl"};
    case fastcgi_kind::lighttpd: return {"lighttpd", "curl"};
    case fastcgi_kind::apache: return {"apache2", "spawn-fcgi", "curl"};
    }
    return {};
}

// lighttpd starts the workers itself: two processes, each on a socket of its
// own named after socket. The second site is a virtual host whose alias
// names its own cgi-bin; the one ".cgi" handler keeps one pool for both.
static std::string lighttpd_config(const site &first, const site *second, const std::string &dir,
                                   const std::string &socket, int port) {
    std::string user = server_user();
    std::ostringstream c;
    c << "server.document-root = \"" << first.path("htdocs") << "\"\n"
      << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
      << "server.errorlog = \"" << dir << "/error.log\"\n";
    if (!user.empty()) c << "server.username = \"" << user << "\"\nserver.groupname = \"" << user << "\"\n";
    c << "server.modules += (\"mod_alias\", \"mod_fastcgi\")\n"
      // Without it lighttpd holds an answer until it is complete, and a
      // server-push counter would arrive as one lump at the end.
      << "server.stream-response-body = 2\n"
      << "index-file.names = (\"index.html\")\n"
      << "alias.url = (\"/cgi-bin/\" => \"" << first.path("cgi-bin") << "/\")\n";
    if (second)
        c << "$HTTP[\"host\"] == \"" << fastcgi_server::second_host << "\" {\n"
          << "  server.document-root = \"" << second->path("htdocs") << "\"\n"
          << "  alias.url = (\"/cgi-bin/\" => \"" << second->path("cgi-bin") << "/\")\n}\n";
    c << "fastcgi.server = (\".cgi\" => ((\"bin-path\" => \"" << first.path("cgi-bin/kuv.cgi") << "\",\n"
      << "  \"socket\" => \"" << socket << "\", \"max-procs\" => 2)))\n"
      << "mimetype.assign = (\".html\" => \"text/html\", \".bmp\" => \"image/bmp\")\n";
    return c.str();
}

// nginx: SCRIPT_FILENAME is the file the URL names under the location's
// root, as Debian's fastcgi.conf sets it.
static std::string nginx_site(const site &site, const std::string &name, const std::string &socket, int port) {
    std::ostringstream c;
    c << "  server {\n    listen 127.0.0.1:" << port << ";\n    server_name " << name << ";\n"
      << "    root " << site.path("htdocs") << ";\n"
      << "    location /cgi-bin/ {\n      root " << site.root() << ";\n"
      << "      include /etc/nginx/fastcgi_params;\n"
      << "      fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
      << "      fastcgi_buffering off;\n"
      << "      fastcgi_pass unix:" << socket << ";\n    }\n  }\n";
    return c.str();
}

static std::string nginx_config(const site &first, const site *second, const std::string &dir,
                                const std::string &socket, int port) {
    std::string user = server_user();
    std::ostringstream c;
    c << "daemon off;\nworker_processes 2;\npid " << dir << "/nginx.pid;\n"
      << "error_log " << dir << "/error.log;\n";
    if (!user.empty()) c << "user " << user << ";\n";
    c << "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
      << "  include /etc/nginx/mime.types;\n";
    for (const char *temp : {"client_body", "fastcgi", "proxy", "uwsgi", "scgi"})
        c << "  " << temp << "_temp_path " << dir << "/" << temp << ";\n";
    c << nginx_site(first, "localhost", socket, port);
    if (second) c << nginx_site(*second, fastcgi_server::second_host, socket, port);
    c << "}\n";
    return c.str();
}

// Apache: a handler for the .cgi files, the proxy to the socket. With the
// default backend type (FPM) mod_proxy_fcgi sends SCRIPT_FILENAME as
// "proxy:fcgi://localhost/..."; GENERIC sends the file's path.
static std::string apache_site(const site &site, const std::string &name, int port) {
    std::ostringstream c;
    c << "<VirtualHost 127.0.0.1:" << port << ">\n  ServerName " << name << "\n"
      << "  DocumentRoot \"" << site.path("htdocs") << "\"\n"
      << "  Alias /cgi-bin/ \"" << site.path("cgi-bin") << "/\"\n</VirtualHost>\n"
      << "<Directory \"" << site.root() << "\">\n  Require all granted\n</Directory>\n";
    return c.str();
}

static std::string apache_config(const site &first, const site *second, const std::string &dir,
                                 const std::string &socket, int port) {
    const std::string modules = "/usr/lib/apache2/modules";
    std::string user = server_user();
    std::ostringstream c;
    c << "ServerRoot \"" << dir << "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" << port << "\n"
      << "PidFile \"" << dir << "/apache.pid\"\nDefaultRuntimeDir \"" << dir << "\"\n"
      << "ErrorLog \"" << dir << "/error.log\"\nLogLevel warn\n";
    for (const char *module : {"mpm_event", "authz_core", "alias", "mime", "dir", "proxy", "proxy_fcgi"})
        c << "LoadModule " << module << "_module " << modules << "/mod_" << module << ".so\n";
    if (!user.empty()) c << "User " << user << "\nGroup " << user << "\n";
    c << "TypesConfig /etc/mime.types\nDirectoryIndex index.html\n"
      << "ProxyFCGIBackendType GENERIC\n"
      << "<FilesMatch \"\\.cgi$\">\n  SetHandler \"proxy:unix:" << socket << "|fcgi://localhost\"\n</FilesMatch>\n"
      // Each piece of a server push goes on as it comes.
      << "<Proxy \"fcgi://localhost\">\n  ProxySet flushpackets=on\n</Proxy>\n"
      << apache_site(first, "127.0.0.1", port);
    if (second) c << apache_site(*second, fastcgi_server::second_host, port);
    return c.str();
}

static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    return text.str();
}

static int open_log(const std::string &path) {
    return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

fastcgi_server::fastcgi_server(fastcgi_kind kind, const site &first, const site *second) {
    dir_ = first.path(std::string("run-fastcgi-") + name_of(kind));
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0755);
    // lighttpd opens its log and makes its sockets as the server's user.
    give_to_server_user(dir_);
    config_ = dir_ + "/server.conf";
    socket_ = dir_ + "/kuv.sock";
    if (kind != fastcgi_kind::lighttpd) {
        // spawn-fcgi binds the socket, gives it to the server's user, becomes
        // that user and execs the program (-n: in its own process).
        std::vector<std::string> argv = {find_program("spawn-fcgi"), "-n", "-M", "0600", "-s", socket_,
                                         "-d", first.path("cgi-bin")};
        std::string user = server_user();
        if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-U", user});
        argv.insert(argv.end(), {"--", first.path("cgi-bin/kuv.cgi"), "--workers", "2"});
        int out = open_log(dir_ + "/workers.log");
        workers_pid_ = spawn(argv, out, out);
        close(out);
        auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (!fs::exists(socket_) && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A free port can be taken by someone else before the server binds it:
    // then the server exits at once, and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        std::ofstream config(config_);
        switch (kind) {
        case fastcgi_kind::nginx:
            config << nginx_config(first, second, dir_, socket_, port_);
            argv_ = {find_program("nginx"), "-c", config_, "-e", dir_ + "/error.log"};
            break;
        case fastcgi_kind::lighttpd:
            config << lighttpd_config(first, second, dir_, socket_, port_);
            argv_ = {find_program("lighttpd"), "-D", "-f", config_};
            break;
        case fastcgi_kind::apache:
            config << apache_config(first, second, dir_, socket_, port_);
            argv_ = {find_program("apache2"), "-f", config_, "-DFOREGROUND"};
            break;
        }
        config.close();
        if (start_once()) return;
    }
    std::string text = std::string(name_of(kind)) + " did not start:\n" + log();
    stop_process(workers_pid_);
    throw std::runtime_error(text);
}

bool fastcgi_server::start_once() {
    pid_ = spawn_until_ready(argv_, dir_ + "/server.out",
                             [&] { return fetch(url("/"), {"--max-time", "2"}).code != 0; });
    return pid_ > 0;
}

fastcgi_server::~fastcgi_server() {
    // lighttpd stops the workers it started; the group kill takes along any
    // that did not stop.
    stop_process(pid_);
    stop_process(workers_pid_);
}

std::string fastcgi_server::url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string fastcgi_server::log() const {
    return read_file(dir_ + "/error.log") + read_file(dir_ + "/server.out") + read_file(dir_ + "/workers.log");
}

} // namespace kuv_server

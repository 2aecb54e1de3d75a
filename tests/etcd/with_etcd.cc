// Runs a command beside private etcd members, then removes them:
//
//   with_etcd [--members N] [--env NAME]... [--tls] -- COMMAND [ARGS...]
//
// The members listen on free loopback ports with data directories of their
// own (removed at the end, also when the command fails or is killed). Each
// --env NAME gets the store's URL, etcd://127.0.0.1:PORT[,...] (default
// SYSDB_URL); with --tls the members want client certificates, and
// SYSDB_TLS_CA, SYSDB_TLS_CERT and SYSDB_TLS_KEY name them. Without a command
// it prints the URL and waits for SIGINT or SIGTERM, for use by hand.
// Exits with the command's status.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "etcd/etcd_fixture.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int usage() {
    fprintf(stderr, "usage: with_etcd [--members N] [--env NAME]... [--tls] [-- COMMAND [ARGS...]]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int members = 1;
    bool tls = false;
    std::vector<std::string> envs;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--members" && i + 1 < argc) {
            members = atoi(argv[++i]);
            if (members < 1 || members > 9) return usage();
        } else if (a == "--env" && i + 1 < argc) {
            envs.emplace_back(argv[++i]);
        } else if (a == "--tls") {
            tls = true;
        } else {
            return usage();
        }
    }
    if (envs.empty()) envs.emplace_back("SYSDB_URL");
    std::unique_ptr<testetcd::Certs> certs;
    if (tls) {
        certs = std::make_unique<testetcd::Certs>();
        if (!certs->make()) {
            fprintf(stderr, "with_etcd: cannot make test certificates\n");
            return 1;
        }
    }
    if (tls && members != 1) {
        fprintf(stderr, "with_etcd: --tls runs one member\n");
        return 2;
    }
    std::unique_ptr<testetcd::Cluster> cluster;
    std::unique_ptr<testetcd::Member> single;
    std::string url, error;
    if (members == 1) {
        testetcd::Options o;
        o.tls = certs.get();
        single = std::make_unique<testetcd::Member>(o);
        if (!single->start()) error = single->error();
        url = single->url();
    } else {
        cluster = std::make_unique<testetcd::Cluster>(members);
        if (!cluster->start()) error = cluster->error();
        url = cluster->url();
    }
    if (!error.empty()) {
        fprintf(stderr, "with_etcd: %s\n", error.c_str());
        return 1;
    }
    for (const std::string &e : envs) setenv(e.c_str(), url.c_str(), 1);
    if (certs) {
        setenv("SYSDB_TLS_CA", certs->file("ca").c_str(), 1);
        setenv("SYSDB_TLS_CERT", certs->file("client").c_str(), 1);
        setenv("SYSDB_TLS_KEY", certs->file("client-key").c_str(), 1);
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    if (i >= argc) {
        printf("%s\n", url.c_str());
        fflush(stdout);
        while (!g_stop) pause();
        return 0;
    }
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execvp(argv[i], argv + i);
        perror("with_etcd: exec");
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (g_stop) kill(child, SIGTERM);
    }
    // The members and their directories go with the objects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

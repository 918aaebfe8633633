// kestravon: the game's music driver on an emulated PC.
#include "app/options.h"
#include "app/run.h"

#include <cstdio>
#include <exception>
#include <iostream>

#ifndef KESTRAVON_VERSION
#define KESTRAVON_VERSION "0"
#endif

namespace {

// A bad command line: what is wrong, where to read more, exit status 2; never the whole help.
int usage_error(const app::UsageError& e) {
    std::cerr << "kestravon: " << e.what() << "\nTry 'kestravon --help'.\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    app::Options options;
    try {
        options = app::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const app::UsageError& e) {
        return usage_error(e);
    }
    if (options.help) {
        std::cout << app::usage_text();
        return 0;
    }
    if (options.version) {
        std::cout << "kestravon " KESTRAVON_VERSION "\n";
        return 0;
    }
    try {
        return app::run(options, std::cerr);
    } catch (const app::UsageError& e) {
        return usage_error(e);
    } catch (const std::exception& e) {
        std::cerr << "kestravon: " << e.what() << '\n';
        return 1;
    }
}

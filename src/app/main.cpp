/*
 * Entry point of the tracking server: it answers --help and --version; otherwise it builds a
 * context, registers the modules and node factories, parses the configuration file named on the
 * command line and runs the main loop. Failures thrown as std::string, C strings or standard
 * exceptions end the run with one error line and status 1.
 */
#include <exception>
#include <iostream>
#include <string>

#include "Registration.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"

namespace {

const char* const kHelp =
    "Usage: tracking-server configfile\n"
    "       tracking-server --help | --version\n"
    "\n"
    "Runs the tracking server on the XML configuration file configfile: the device\n"
    "modules named under <configuration> and the graph of source, filter and sink\n"
    "nodes below it. SIGINT or SIGTERM ends the run cleanly (status 0); a failure\n"
    "ends it with one line on standard error and status 1.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "\n"
    "Elements and attributes: docs/configuration.md; running as a service, the\n"
    "status page and metrics: docs/operations.md (installed under\n"
    "/usr/share/doc/tracking-server/docs/).\n";

// Prints the failure as one line prefixed with "error: " and gives main its exit status, 1.
int reportFailure(const std::string& text) {
    std::cerr << "error: " << text << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::cout << kHelp;
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "tracking-server " << TRACKING_SERVER_VERSION << std::endl;
        return 0;
    }
    // Zero or several arguments print a short usage and fail with status 1; a single argument that
    // is neither option is taken as the configuration file.
    if (argc != 2) {
        std::cout << "Usage : " << argv[0] << " configfile" << std::endl;
        return 1;
    }
    // Failures that escape parsing, start, the main loop or a device thread end
    // the program with one line and status 1; the context has closed every
    // module by then.
    try {
        ot::Context context(1);
        registerModules(context);
        registerNodeFactories(context);
        std::cout << "Context established." << std::endl;
        context.parseConfiguration(std::string(argv[1]));
        std::cout << "Parsing complete." << std::endl << std::endl << "Starting mainloop !" << std::endl;
        context.run();
        ot::OSUtils::sleep(1000.0);
    } catch (const std::string& text) {
        return reportFailure(text);
    } catch (const char* text) {
        // A null C string is reported as "unknown failure" rather than streamed.
        return reportFailure(text ? text : "unknown failure");
    } catch (const std::exception& e) {
        return reportFailure(e.what());
    }
    return 0;
}

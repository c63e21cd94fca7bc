#include <exception>
#include <iostream>
#include <string>

#include "Registration.h"
#include "ot/Context.h"
#include "ot/OSUtils.h"

namespace {

int reportFailure(const std::string& text) {
    std::cerr << "error: " << text << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
        return reportFailure(text ? text : "unknown failure");
    } catch (const std::exception& e) {
        return reportFailure(e.what());
    }
    return 0;
}

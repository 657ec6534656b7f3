// Stand-in for the AMT power-on program: reads the one request on standard
// input, keeps it where ZELVORA_BRISOLT_STUB_LOG names (when set) and
// answers as ZELVORA_BRISOLT_STUB says:
//   "reply"     the confirmed reply for the request's operation, exit 0
//   "third"     the confirmed reply with a third member
//   "text"      "protocol" written as a text
//   "exit1"     the confirmed reply, exit 1
//   "flood"     16,385 bytes on standard error, then the confirmed reply
//   "hang"      never ends
//   "gone"      ends at once, unread and silent
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

int main(int argc, char **argv)
{
    if (argc != 2 || std::string(argv[1]) != "--json")
        return 2;
    const char *chosen = std::getenv("ZELVORA_BRISOLT_STUB");
    const std::string mode = chosen ? chosen : "reply";
    if (mode == "gone")
        return 0;
    const std::string request((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (const char *log = std::getenv("ZELVORA_BRISOLT_STUB_LOG")) {
        std::ofstream out(log, std::ios::binary | std::ios::app);
        out << request << '\n';
    }
    const std::string state = request.find("\"operation\":\"validate\"") != std::string::npos ? "validated" : "signal_accepted";
    if (mode == "hang")
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    if (mode == "flood")
        std::cerr << std::string(16'385, 'x') << std::flush;
    if (mode == "third")
        std::cout << "{\"protocol\":1,\"state\":\"" << state << "\",\"extra\":true}";
    else if (mode == "text")
        std::cout << "{\"protocol\":\"1\",\"state\":\"" << state << "\"}";
    else
        std::cout << "{\"state\":\"" << state << "\",\"protocol\":1}";
    std::cout << std::flush;
    return mode == "exit1" ? 1 : 0;
}

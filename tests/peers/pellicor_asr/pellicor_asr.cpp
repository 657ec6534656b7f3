// Stand-in for the speech-recognition library: the four C functions the app
// calls, with results a test scripts. PELLICOR_ASR_SCRIPT names a file of
// key=value lines, read at each qv_asr_transcribe:
//   text=<UTF-8>       what is written to the output (default: nothing)
//   hex=<hex bytes>    raw output bytes instead of text
//   result=<n>         the value returned instead of the text's length
//   delay_ms=<n>       time taken before answering
//   wait_cancel=1      runs until qv_asr_cancel (its own limit: 60 s, then -4)
//   alloc_fail=<n>     qv_asr_alloc of exactly n bytes gives null
//   ignore_cancel=1    the delay runs to its end whatever qv_asr_cancel says
// A cancel during the delay or the wait returns -4 at once. The model path
// must name a readable file, else -2. PELLICOR_ASR_LOG names a file that
// gets one line per call.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::atomic<int> cancels{0};
std::mutex logMutex;

void logLine(const std::string &line)
{
    const char *path = std::getenv("PELLICOR_ASR_LOG");
    if (!path || !*path)
        return;
    std::lock_guard<std::mutex> lock(logMutex);
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
}

std::map<std::string, std::string> script()
{
    std::map<std::string, std::string> values;
    const char *path = std::getenv("PELLICOR_ASR_SCRIPT");
    if (!path || !*path)
        return values;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

long number(const std::map<std::string, std::string> &values, const char *key, long fallback)
{
    const auto it = values.find(key);
    return it == values.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void *qv_asr_alloc(std::int32_t bytes)
{
    logLine("alloc " + std::to_string(bytes));
    if (bytes <= 0 || number(script(), "alloc_fail", -1) == bytes)
        return nullptr;
    return std::calloc(std::size_t(bytes), 1);
}

__attribute__((visibility("default"))) void qv_asr_free(void *pointer)
{
    logLine(pointer ? "free" : "free null");
    std::free(pointer);
}

__attribute__((visibility("default"))) void qv_asr_cancel()
{
    logLine("cancel");
    cancels.fetch_add(1);
}

__attribute__((visibility("default"))) std::int32_t qv_asr_transcribe(const char *modelPath, const float *samples,
                                                                      std::int32_t sampleCount, char *output,
                                                                      std::int32_t capacity)
{
    const int cancelsAtStart = cancels.load();
    const auto values = script();
    std::ostringstream entry;
    entry << "transcribe model=" << modelPath << " samples=" << sampleCount << " capacity=" << capacity;
    if (sampleCount > 0)
        entry << " first=" << samples[0] << " last=" << samples[sampleCount - 1];
    logLine(entry.str());

    if (std::FILE *model = std::fopen(modelPath, "rb"))
        std::fclose(model);
    else
        return -2;

    const auto start = std::chrono::steady_clock::now();
    const bool untilCancel = number(values, "wait_cancel", 0) == 1;
    const long delay = untilCancel ? 60000 : number(values, "delay_ms", 0);
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(delay)) {
        if (cancels.load() != cancelsAtStart && number(values, "ignore_cancel", 0) != 1) {
            logLine("cancelled");
            return -4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (untilCancel)
        return -4;

    std::string text;
    if (values.count("hex"))
        text = fromHex(values.at("hex"));
    else if (values.count("text"))
        text = values.at("text");
    const std::size_t written = std::min<std::size_t>(text.size(), std::size_t(capacity));
    std::memcpy(output, text.data(), written);
    return std::int32_t(number(values, "result", long(written)));
}

} // extern "C"

// Stand-in for the coding engine's app-server mode: JSON lines on stdio.
//
// FAKE_ENGINE_SCENARIO names a JSON file:
//   {"answers": {"<method>": [answer, ...]},   // each request takes the next; the last repeats
//    "script": [step, ...],                   // run in order while lines are read
//    "exitCode": 0}                           // exit code at end of input
// answer: {"result": v} | {"error": v} | {"raw": "text"} ("$id" replaced by the
//         request id) | {"none": true} (no reply) | {"exit": n}
// step:   {"await": "<method>" | "#reply", "as": "name"}   wait for a line (binds its id)
//         {"write": object}      "$name" / "$id" strings become the bound ids
//         {"raw": "text"}        written as is; {"rawHex": "..."} for bytes that are not UTF-8
//         {"flood": {"count": n, "message": object}}
//         {"repeat": {"count": n, "text": "..."}}   the text n times, as is
//         {"sleepMs": n} | {"exit": n}
//         {"closeInput": true}   stops reading: closes its standard input
//         {"exitOnInput": n}     exits with n once the next line has begun to come
//         {"report": true}       writes {"method": "fake/started", "params": {"args", "cwd", "env"}}
//         {"append": {"path": "...", "text": "..."}}   appends to a file (the engine's own log)
// FAKE_ENGINE_RECORD names a file that receives every line read, as read.

#include "json_types.h"

#include <QByteArray>
#include <QDir>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using quillon::Json;

namespace {

struct Engine {
    Json scenario;
    std::map<const Json *, std::string> resultTexts;

    // The text of every scripted result, made before any request comes.
    void prepareResults()
    {
        const auto answers = scenario.find("answers");
        if (answers == scenario.end() || !answers->is_object())
            return;
        for (const Json &list : *answers) {
            if (!list.is_array())
                continue;
            for (const Json &chosen : list) {
                if (chosen.is_object() && chosen.contains("result") && !chosen.contains("exit") && !chosen.contains("raw"))
                    resultTexts.emplace(&chosen, chosen["result"].dump());
            }
        }
    }
    std::map<std::string, std::size_t> answerCursor;
    std::map<std::string, Json> bound;
    Json lastId;
    std::ofstream record;
    int argc = 0;
    char **argv = nullptr;

    void write(const std::string &line)
    {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

    Json substitute(const Json &value) const
    {
        if (value.is_string()) {
            const std::string &text = value.get_ref<const std::string &>();
            if (text == "$id")
                return lastId;
            if (text.size() > 1 && text[0] == '$') {
                const auto it = bound.find(text.substr(1));
                if (it != bound.end())
                    return it->second;
            }
            return value;
        }
        if (value.is_object()) {
            Json out = Json::object();
            for (auto it = value.begin(); it != value.end(); ++it)
                out[it.key()] = substitute(it.value());
            return out;
        }
        if (value.is_array()) {
            Json out = Json::array();
            for (const Json &element : value)
                out.push_back(substitute(element));
            return out;
        }
        return value;
    }

    static std::string replaceAll(std::string text, const std::string &from, const std::string &to)
    {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }

    void answer(const Json &message)
    {
        if (!message.contains("method") || !message.contains("id") || !message["method"].is_string())
            return;
        const std::string method = message["method"].get<std::string>();
        // By reference: a scenario can hold tens of megabytes of pages.
        const auto answers = scenario.find("answers");
        if (answers == scenario.end() || !answers->contains(method))
            return;
        const Json &list = (*answers)[method];
        if (!list.is_array() || list.empty())
            return;
        std::size_t &cursor = answerCursor[method];
        const Json &chosen = list[std::min(cursor, list.size() - 1)];
        ++cursor;
        const Json &id = message["id"];
        if (chosen.contains("exit")) {
            std::exit(chosen["exit"].get<int>());
        } else if (chosen.contains("raw")) {
            write(replaceAll(chosen["raw"].get<std::string>(), "$id", id.dump()));
        } else if (chosen.contains("result")) {
            // The same bytes as the whole answer dumped; the result's text is
            // made once, when the scenario is read, as an engine holds its
            // pages ready and a read's time is then the link's own.
            const auto ready = resultTexts.find(&chosen);
            const std::string result = ready != resultTexts.end() ? ready->second : chosen["result"].dump();
            write("{\"id\":" + id.dump() + ",\"result\":" + result + "}\n");
        } else if (chosen.contains("error")) {
            write(Json{{"id", id}, {"error", chosen["error"]}}.dump() + "\n");
        }
    }

    // One line from the link; false at end of input.
    bool readOne(Json &message)
    {
        std::string line;
        if (!std::getline(std::cin, line))
            return false;
        if (record.is_open()) {
            record << line << '\n';
            record.flush();
        }
        try {
            message = Json::parse(line);
        } catch (const Json::exception &) {
            message = Json();
        }
        if (message.is_object())
            answer(message);
        return true;
    }

    void report()
    {
        Json args = Json::array();
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        const char *threadId = std::getenv("CODEX_THREAD_ID");
        Json env = {{"CODEX_THREAD_ID", threadId ? Json(threadId) : Json()}};
        write(Json{{"method", "fake/started"},
                   {"params", {{"args", args}, {"cwd", QDir::currentPath().toStdString()}, {"env", env}}}}
                  .dump()
              + "\n");
    }

    int run()
    {
        const auto found = scenario.find("script");
        const Json script = found == scenario.end() ? Json::array() : *found;
        for (const Json &step : script) {
            if (step.contains("await")) {
                const std::string wanted = step["await"].get<std::string>();
                for (;;) {
                    Json message;
                    if (!readOne(message))
                        return scenario.value("exitCode", 0);
                    if (!message.is_object())
                        continue;
                    const bool isReply = !message.contains("method");
                    if ((wanted == "#reply" && isReply)
                        || (!isReply && message["method"].is_string() && message["method"].get<std::string>() == wanted)) {
                        lastId = message.value("id", Json());
                        if (step.contains("as"))
                            bound[step["as"].get<std::string>()] = lastId;
                        break;
                    }
                }
            } else if (step.contains("write")) {
                write(substitute(step["write"]).dump() + "\n");
            } else if (step.contains("raw")) {
                write(step["raw"].get<std::string>());
            } else if (step.contains("rawHex")) {
                write(QByteArray::fromHex(QByteArray::fromStdString(step["rawHex"].get<std::string>())).toStdString());
            } else if (step.contains("flood")) {
                const std::string line = step["flood"]["message"].dump() + "\n";
                const long count = step["flood"]["count"].get<long>();
                for (long i = 0; i < count; ++i)
                    std::fwrite(line.data(), 1, line.size(), stdout);
                std::fflush(stdout);
            } else if (step.contains("repeat")) {
                const std::string text = step["repeat"]["text"].get<std::string>();
                const long count = step["repeat"]["count"].get<long>();
                for (long i = 0; i < count; ++i)
                    std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            } else if (step.contains("sleepMs")) {
                std::this_thread::sleep_for(std::chrono::milliseconds(step["sleepMs"].get<int>()));
            } else if (step.contains("exit")) {
                std::fflush(stdout);
                return step["exit"].get<int>();
            } else if (step.contains("append")) {
                std::ofstream out(step["append"]["path"].get<std::string>(), std::ios::app | std::ios::binary);
                out << step["append"]["text"].get<std::string>();
            } else if (step.contains("report")) {
                report();
            } else if (step.contains("exitOnInput")) {
                std::cin.peek();
                return step["exitOnInput"].get<int>();
            } else if (step.contains("closeInput")) {
                ::close(STDIN_FILENO);
            }
        }
        Json message;
        while (readOne(message)) {
        }
        return scenario.value("exitCode", 0);
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    Engine engine;
    engine.argc = argc;
    engine.argv = argv;
    if (const char *path = std::getenv("FAKE_ENGINE_SCENARIO")) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            std::cerr << "fake_engine: cannot read scenario " << path << "\n";
            return 90;
        }
        engine.scenario = Json::parse(in);
        engine.prepareResults();
    } else {
        engine.scenario = Json::object();
    }
    if (const char *path = std::getenv("FAKE_ENGINE_RECORD"))
        engine.record.open(path, std::ios::app | std::ios::binary);
    return engine.run();
}

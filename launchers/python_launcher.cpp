// The Python launcher: runs one module of the host package in an isolated
// runtime that sees only what lies beside the program. Built once per module
// name (LAUNCHER_MODULE) with the name of the zipped standard library
// (LAUNCHER_STDLIB_ARCHIVE).
//
// Libraries beside the program win over the system's: the program carries
// the run path $ORIGIN, which takes the place of a DLL search folder.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <unistd.h>

#ifndef LAUNCHER_MODULE
#error "LAUNCHER_MODULE names the module the launcher runs"
#endif
#ifndef LAUNCHER_STDLIB_ARCHIVE
#error "LAUNCHER_STDLIB_ARCHIVE names the zipped standard library beside the program"
#endif

namespace {

constexpr int kOwnPathFailed = 70;
constexpr int kPreInitializationFailed = 71;
constexpr int kConfigurationFailed = 72;
constexpr int kInitializationFailed = 73;

// The longest own path taken, and the buffer every search path entry is
// formatted into.
constexpr std::size_t kPathBuffer = 32'768;

// The caller's Python and Node settings must not reach the module.
const char *const kClearedVariables[] = {
    "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "NODE_OPTIONS",
    "NODE_PATH", "PLAYWRIGHT_NODEJS_PATH", "PWDEBUG", "DEBUG", "DEBUG_FILE",
};

char ownPath[kPathBuffer];
char ownFolder[kPathBuffer];
char searchEntry[kPathBuffer];

bool failed(PyStatus status) { return PyStatus_Exception(status) != 0; }

bool setText(PyConfig &config, wchar_t **field, const char *value)
{
    return !failed(PyConfig_SetBytesString(&config, field, value));
}

bool appendSearchPath(PyConfig &config, const char *name)
{
    const int length = std::snprintf(searchEntry, sizeof searchEntry, "%s/%s", ownFolder, name);
    if (length < 0 || std::size_t(length) >= sizeof searchEntry)
        return false;
    wchar_t *wide = Py_DecodeLocale(searchEntry, nullptr);
    if (!wide)
        return false;
    const PyStatus status = PyWideStringList_Append(&config.module_search_paths, wide);
    PyMem_RawFree(wide);
    return !failed(status);
}

bool configure(PyConfig &config)
{
    config.install_signal_handlers = 1;
    config.parse_argv = 0;
    config.site_import = 0;
    config.user_site_directory = 0;
    config.write_bytecode = 0;
    config.module_search_paths_set = 1;
    for (wchar_t **field : {&config.program_name, &config.executable, &config.base_executable}) {
        if (!setText(config, field, ownPath))
            return false;
    }
    for (wchar_t **field : {&config.home, &config.prefix, &config.exec_prefix, &config.base_prefix,
                            &config.base_exec_prefix}) {
        if (!setText(config, field, ownFolder))
            return false;
    }
    for (const char *name : {LAUNCHER_STDLIB_ARCHIVE, ".", "site", "modules"}) {
        if (!appendSearchPath(config, name))
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Python ignores it too once it runs; this covers the start before that,
    // and the module's children get the default back from Python.
    std::signal(SIGPIPE, SIG_IGN);
    const ssize_t length = readlink("/proc/self/exe", ownPath, sizeof ownPath);
    if (length <= 0 || std::size_t(length) >= sizeof ownPath)
        return kOwnPathFailed;
    ownPath[length] = '\0';
    std::memcpy(ownFolder, ownPath, std::size_t(length) + 1);
    char *slash = std::strrchr(ownFolder, '/');
    if (!slash)
        return kOwnPathFailed;
    *slash = '\0';

    for (const char *name : kClearedVariables)
        unsetenv(name);

    PyPreConfig preconfig;
    PyPreConfig_InitIsolatedConfig(&preconfig);
    preconfig.utf8_mode = 1;
    if (failed(Py_PreInitialize(&preconfig)))
        return kPreInitializationFailed;

    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    if (!configure(config)) {
        PyConfig_Clear(&config);
        return kConfigurationFailed;
    }

    PyStatus status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!failed(status))
        status = PyConfig_SetBytesString(&config, &config.run_module, LAUNCHER_MODULE);
    if (!failed(status))
        status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (failed(status)) {
        std::fputs("marlevet_initialization_failed\n", stderr);
        return kInitializationFailed;
    }
    return Py_RunMain();
}

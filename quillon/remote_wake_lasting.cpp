#include "remote_wake_lasting.h"

namespace quillon {

namespace {

// The .link file repeats the naming lines of Debian's 99-default.link: the
// first matching file is the only one udev applies, so without them the
// adapter would lose its predictable name.
constexpr char kLastingFunctions[] = R"PY(
import os, re, subprocess

def nm_run(*args):
    done = subprocess.run([NMCLI] + list(args), stdin=subprocess.DEVNULL, capture_output=True, timeout=10)
    if done.returncode != 0:
        raise OSError('nmcli %d' % done.returncode)
    return done.stdout.decode('utf-8')

def nm_connection(name):
    # The active connection of an adapter NetworkManager manages, else None
    # (no nmcli, NetworkManager not running, unmanaged, not connected).
    if not os.access(NMCLI, os.X_OK):
        return None
    try:
        text = nm_run('-t', '-f', 'DEVICE,STATE,CON-UUID', 'device', 'status')
    except (OSError, subprocess.SubprocessError):
        return None
    for line in text.splitlines():
        fields = [f.replace('\\:', ':') for f in re.split(r'(?<!\\):', line)]
        if len(fields) == 3 and fields[0] == name:
            if fields[1] in ('unmanaged', 'unavailable') or not fields[2]:
                return None
            return fields[2]
    return None

def link_path(mac):
    return ETC + '/systemd/network/70-zelvora-wake-' + mac.lower().replace(':', '') + '.link'

def link_lasting(mac):
    try:
        with open(link_path(mac), encoding='utf-8') as f:
            lines = [line.strip() for line in f]
    except OSError:
        return False
    matched = 'MACAddress=' + mac.lower() in lines
    wake = [line.split('=', 1)[1].split() for line in lines if line.startswith('WakeOnLan=')]
    return matched and bool(wake) and 'magic' in wake[-1]

def lasting(name, mac):
    connection = nm_connection(name)
    if connection is None:
        return link_lasting(mac)
    try:
        value = nm_run('-g', '802-3-ethernet.wake-on-lan', 'connection', 'show', connection)
    except (OSError, subprocess.SubprocessError):
        return False
    return 'magic' in re.split(r'[\s,]+', value.strip())

def keep(name, mac, on):
    connection = nm_connection(name)
    if connection is not None:
        nm_run('connection', 'modify', connection, '802-3-ethernet.wake-on-lan', 'magic' if on else 'default')
        return
    path = link_path(mac)
    if not on:
        if os.path.lexists(path):
            os.remove(path)
        return
    os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
    text = ('# Zelvora Network: wake on magic packet for this adapter after every boot.\n'
            '[Match]\nMACAddress=' + mac.lower() + '\n\n'
            '[Link]\nNamePolicy=keep kernel database onboard slot path\n'
            'AlternativeNamesPolicy=database onboard slot path\n'
            'MACAddressPolicy=persistent\nWakeOnLan=magic\n')
    temporary = path + '.tmp'
    descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    with os.fdopen(descriptor, 'w', encoding='utf-8') as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temporary, path)
)PY";

} // namespace

QString wakeLastingFunctions() { return QString::fromLatin1(kLastingFunctions); }

} // namespace quillon

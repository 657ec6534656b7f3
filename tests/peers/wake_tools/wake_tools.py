#!/usr/bin/python3
# Stand-in for the system tools of the remote-wake scripts: uname, ip,
# ethtool, journalctl, systemctl, nmcli and pkexec. A test links them into <machine>/bin and
# keeps the machine's state in <machine>/state.json:
#   {"release": "6.1.0-13-amd64", "machine": "x86_64",
#    "adapters": {"<name>": {"addresses": [["192.168.1.20", 24]],
#                            "supports": "pumbg" | null, "wake": "g" | "d",
#                            "ethtool_fails": false, "set_fails": false}},
#    "journal": [<journal entry>, ...], "journal_hidden": false,
#    "journal_seqnum": false, "pkexec": "allow" | "deny" | "dismiss" | "no_agent",
#    "systemctl_exit": 0, "sleep_works": false,
#    "poweroff_exit": 0, "poweroff_hang": false,
#    "nm": {"<name>": {"state": "connected" | "unmanaged" | ..., "uuid": "<uuid>" | "",
#                      "wake_on_lan": "default" | "magic" | ...}} | absent}
# Without "nm" nmcli answers as when NetworkManager is not running.
# journalctl prints the entries as systemd 252 does (address fields
# __CURSOR and the two timestamps, no __SEQNUM unless "journal_seqnum" asks
# for a newer systemd's); "journal_hidden" adds 252's hint for a user outside
# the journal's groups. ethtool, ip and pkexec answer with the real tools'
# words and exit codes.
# With "sleep_works" a suspend or hibernate appends its entry and return to
# the journal and raises <machine>/suspended_ms by 5000 (the suspended time
# of the platform layer when a test points it there).
# Every call is appended to <machine>/calls as one JSON line.
import base64, json, os, sys

machine = os.path.dirname(os.path.dirname(os.path.abspath(sys.argv[0])))
tool = os.path.basename(sys.argv[0])
args = sys.argv[1:]
with open(os.path.join(machine, 'state.json'), encoding='utf-8') as f:
    state = json.load(f)
with open(os.path.join(machine, 'calls'), 'a', encoding='utf-8') as f:
    f.write(json.dumps([tool] + args, ensure_ascii=False) + '\n')

def journal_entry(seq, message, kind):
    # One systemd-sleep record as journalctl -o json prints it; the
    # cursor's i= field is the sequence number in hex.
    return {'__CURSOR': 's=6a1f0c2e9b5d4e7f8a9b0c1d2e3f4a5b;i=%x;b=4f1c2e9a000040008000000000000001;m=%x;t=60a24181e4000;x=1f2e3d4c5b6a7988' % (seq, seq * 1000),
            '__REALTIME_TIMESTAMP': str(1700000000000000 + seq), '__MONOTONIC_TIMESTAMP': str(seq * 1000),
            '__SEQNUM': str(seq), '_BOOT_ID': '4f1c2e9a000040008000000000000001', 'MESSAGE_ID': message,
            'MESSAGE': 'Entering sleep state %s...' % kind if message.startswith('6b') else 'System returned from sleep state.',
            'SLEEP': kind, '_COMM': 'systemd-sleep', '_UID': '0', '_TRANSPORT': 'journal'}

def save():
    with open(os.path.join(machine, 'state.json'), 'w', encoding='utf-8') as f:
        json.dump(state, f)

if tool == 'uname':
    print(state['release'] if args == ['-r'] else state['machine'])
elif tool == 'ip':
    links = []
    for index, (name, adapter) in enumerate(state['adapters'].items(), start=2):
        links.append({'ifindex': index, 'ifname': name, 'flags': ['BROADCAST', 'MULTICAST', 'UP', 'LOWER_UP'],
                      'mtu': 1500, 'qdisc': 'fq_codel', 'operstate': 'UP', 'group': 'default', 'txqlen': 1000,
                      'addr_info': [{'family': 'inet', 'local': a, 'prefixlen': p, 'scope': 'global', 'label': name,
                                     'valid_life_time': 4294967295, 'preferred_life_time': 4294967295}
                                    for a, p in adapter.get('addresses', [])]})
    print(json.dumps(links, separators=(',', ':')))
elif tool == 'ethtool':
    name = args[-1] if args[0] != '-s' else args[1]
    adapter = state['adapters'].get(name)
    if adapter is None or adapter.get('ethtool_fails'):
        sys.stderr.write('netlink error: no device matches name (offset 24)\nnetlink error: No such device\n')
        sys.exit(75)
    if args[0] == '-s':
        if adapter.get('set_fails') or adapter.get('supports') is None or args[2:] not in (['wol', 'g'], ['wol', 'd']):
            sys.stderr.write('netlink error: Operation not supported\n')
            sys.exit(75)
        adapter['wake'] = args[3]
        save()
    else:
        print('Settings for %s:' % name)
        if adapter.get('supports') is not None:
            print('\tSupports Wake-on: %s' % adapter['supports'])
            print('\tWake-on: %s' % adapter.get('wake', 'd'))
        print('\tLink detected: yes')
elif tool == 'journalctl':
    if state.get('journal_hidden'):
        sys.stderr.write("Hint: You are currently not seeing messages from other users and the system.\n"
                         "      Users in groups 'adm', 'systemd-journal' can see all messages.\n"
                         "      Pass -q to turn off this notice.\n")
    else:
        for entry in state.get('journal', []):
            entry = dict(entry)
            if not state.get('journal_seqnum'):
                entry.pop('__SEQNUM', None)
            print(json.dumps(entry, separators=(',', ':')))
elif tool == 'systemctl':
    if args == ['poweroff']:
        # The shutdown command: powers nothing off.
        if state.get('poweroff_hang'):
            import time
            while True:
                time.sleep(1)
        sys.exit(state.get('poweroff_exit', 0))
    # Suspends nothing: ends with the scenario's code.
    code = state.get('systemctl_exit', 0)
    if code == 0 and state.get('sleep_works') and args in (['suspend'], ['hibernate']):
        journal = state.setdefault('journal', [])
        seq = max([int(e.get('__SEQNUM', '0')) for e in journal] + [1000])
        kind = 'suspend' if args == ['suspend'] else 'hibernate'
        for entering, message in ((True, '6bbd95ee977941e497c48be27c254128'), (False, '8811e6df2a8e40f58a94cea26f8ebf14')):
            seq += 1
            journal.append(journal_entry(seq, message, kind))
        save()
        path = os.path.join(machine, 'suspended_ms')
        try:
            with open(path, encoding='utf-8') as f:
                before = int(f.read().strip() or '0')
        except FileNotFoundError:
            before = 0
        with open(path, 'w', encoding='utf-8') as f:
            f.write(str(before + 5000))
    sys.exit(code)
elif tool == 'nmcli':
    devices = state.get('nm')
    if devices is None:
        sys.stderr.write('Error: NetworkManager is not running.\n')
        sys.exit(8)
    if args == ['-t', '-f', 'DEVICE,STATE,CON-UUID', 'device', 'status']:
        for name, device in devices.items():
            print('%s:%s:%s' % (name.replace(':', '\\:'), device['state'], device.get('uuid', '')))
        sys.exit(0)
    by_uuid = {d.get('uuid'): d for d in devices.values() if d.get('uuid')}
    if args[:2] == ['-g', '802-3-ethernet.wake-on-lan'] and args[2:4] == ['connection', 'show'] and len(args) == 5:
        if args[4] not in by_uuid:
            sys.stderr.write('Error: %s - no such connection profile.\n' % args[4])
            sys.exit(10)
        print(by_uuid[args[4]].get('wake_on_lan', 'default'))
        sys.exit(0)
    if args[:2] == ['connection', 'modify'] and len(args) == 5 and args[3] == '802-3-ethernet.wake-on-lan':
        if args[2] not in by_uuid:
            sys.stderr.write('Error: unknown connection \'%s\'.\n' % args[2])
            sys.exit(10)
        by_uuid[args[2]]['wake_on_lan'] = args[4]
        save()
        sys.exit(0)
    sys.stderr.write('Error: argument not understood.\n')
    sys.exit(2)
elif tool == 'pkexec':
    answer = state.get('pkexec', 'allow')
    if answer == 'dismiss':
        sys.stderr.write('Error executing command as another user: Request dismissed\n')
        sys.exit(126)
    if answer == 'no_agent':
        sys.stderr.write('Error executing command as another user: No authentication agent found.\n')
        sys.exit(127)
    if answer != 'allow':
        sys.stderr.write('Error executing command as another user: Not authorized\n\nThis incident has been reported.\n')
        sys.exit(127)
    # Keeps the script the elevated interpreter got, decoded.
    with open(os.path.join(machine, 'elevated'), 'w', encoding='utf-8') as f:
        f.write(base64.b64decode(args[-1]).decode('utf-8'))
    os.execv(args[0], args)
else:
    sys.exit(64)

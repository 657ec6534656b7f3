#!/usr/bin/python3
# Stand-in for the system tools of the remote-wake scripts: uname, ip,
# ethtool, journalctl, systemctl and pkexec. A test links them into <machine>/bin and
# keeps the machine's state in <machine>/state.json:
#   {"release": "6.1.0-13-amd64", "machine": "x86_64",
#    "adapters": {"<name>": {"addresses": [["192.168.1.20", 24]],
#                            "supports": "pumbg" | null, "wake": "g" | "d",
#                            "ethtool_fails": false, "set_fails": false}},
#    "journal": [<journal entry>, ...], "pkexec": "allow" | "deny",
#    "systemctl_exit": 0, "sleep_works": false,
#    "poweroff_exit": 0, "poweroff_hang": false}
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

def save():
    with open(os.path.join(machine, 'state.json'), 'w', encoding='utf-8') as f:
        json.dump(state, f)

if tool == 'uname':
    print(state['release'] if args == ['-r'] else state['machine'])
elif tool == 'ip':
    links = [{'ifname': name, 'addr_info': [{'family': 'inet', 'local': a, 'prefixlen': p} for a, p in adapter.get('addresses', [])]}
             for name, adapter in state['adapters'].items()]
    print(json.dumps(links))
elif tool == 'ethtool':
    name = args[-1] if args[0] != '-s' else args[1]
    adapter = state['adapters'].get(name)
    if adapter is None or adapter.get('ethtool_fails'):
        sys.exit(75)
    if args[0] == '-s':
        if adapter.get('set_fails') or adapter.get('supports') is None or args[2:] not in (['wol', 'g'], ['wol', 'd']):
            sys.exit(76)
        adapter['wake'] = args[3]
        save()
    else:
        print('Settings for %s:' % name)
        if adapter.get('supports') is not None:
            print('\tSupports Wake-on: %s' % adapter['supports'])
            print('\tWake-on: %s' % adapter.get('wake', 'd'))
        print('\tLink detected: yes')
elif tool == 'journalctl':
    for entry in state.get('journal', []):
        print(json.dumps(entry))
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
            journal.append({'__SEQNUM': str(seq), 'MESSAGE_ID': message, 'SLEEP': kind, '_COMM': 'systemd-sleep',
                            '_UID': '0', '_TRANSPORT': 'journal'})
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
elif tool == 'pkexec':
    if state.get('pkexec', 'allow') != 'allow':
        sys.exit(126)
    # Keeps the script the elevated interpreter got, decoded.
    with open(os.path.join(machine, 'elevated'), 'w', encoding='utf-8') as f:
        f.write(base64.b64decode(args[-1]).decode('utf-8'))
    os.execv(args[0], args)
else:
    sys.exit(64)

# A desktop's keyring prompter that takes every prompt and never answers
# it, as a person who leaves "Choose password for new keyring" open: says
# "prompt" on its output when one begins. Owns the session bus name the
# keyring daemon prompts through, then runs the given command and ends with
# it (with its status), and ends the keyring daemon it prompted for.
import os, signal, subprocess, sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = 'org.gnome.keyring.internal.Prompter'
daemons = set()


class Prompter(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature='o', out_signature='', sender_keyword='sender')
    def BeginPrompting(self, callback, sender=None):
        daemons.add(int(bus.call_blocking('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                          'GetConnectionUnixProcessID', 's', (sender,))))
        print('prompt', flush=True)

    @dbus.service.method(INTERFACE, in_signature='osa{sv}s', out_signature='')
    def PerformPrompt(self, callback, kind, properties, exchange):
        pass

    @dbus.service.method(INTERFACE, in_signature='o', out_signature='')
    def StopPrompting(self, callback):
        print('prompt stopped', flush=True)


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName('org.gnome.keyring.SystemPrompter', bus)
Prompter(bus, '/org/gnome/keyring/Prompter')
child = subprocess.Popen(sys.argv[1:])
print('pid %d' % child.pid, flush=True)
loop = GLib.MainLoop()
# The command's end, as a shell gives it: its exit status, or 128 and the signal.
status = [1]


def ended(pid, code):
    status[0] = os.WEXITSTATUS(code) if os.WIFEXITED(code) else 128 + os.WTERMSIG(code)
    loop.quit()


GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
loop.run()
for daemon in daemons:
    try:
        os.kill(daemon, signal.SIGTERM)
    except ProcessLookupError:
        pass
sys.exit(status[0])

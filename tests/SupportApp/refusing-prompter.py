# A desktop's keyring prompter that refuses every prompt and says so on its
# output ("prompt"), for tests of a program under a keyring that is missing
# or locked. Owns the session bus name the keyring daemon prompts through,
# then runs the given command and ends with it.
import subprocess, sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

INTERFACE = 'org.gnome.keyring.internal.Prompter'


class Prompter(dbus.service.Object):
    @dbus.service.method(INTERFACE, in_signature='o', out_signature='')
    def BeginPrompting(self, callback):
        print('prompt', flush=True)
        raise dbus.exceptions.DBusException('prompts are refused here', name='org.freedesktop.DBus.Error.Failed')

    @dbus.service.method(INTERFACE, in_signature='osa{sv}s', out_signature='')
    def PerformPrompt(self, callback, kind, properties, exchange):
        raise dbus.exceptions.DBusException('prompts are refused here', name='org.freedesktop.DBus.Error.Failed')

    @dbus.service.method(INTERFACE, in_signature='o', out_signature='')
    def StopPrompting(self, callback):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName('org.gnome.keyring.SystemPrompter', bus)
Prompter(bus, '/org/gnome/keyring/Prompter')
child = subprocess.Popen(sys.argv[1:])
print('pid %d' % child.pid, flush=True)
loop = GLib.MainLoop()


def ended(pid, status):
    loop.quit()


GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, ended)
loop.run()

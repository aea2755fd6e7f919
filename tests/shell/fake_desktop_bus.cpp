// Stand-ins for a desktop's tray host and for logind, on the test's private bus:
//   fake_desktop_bus LOG
// owns org.kde.StatusNotifierWatcher (tray items register with it) and org.freedesktop.login1
// (Inhibit hands out a pipe), and writes one line per event to LOG:
//   item SENDER PATH | inhibit WHAT|WHO|WHY|MODE | released
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Connects to the session bus, exports two objects there, asks for the two names and then answers
// calls from the GLib main loop until the process is ended. Both objects share one vtable, so
// on_call receives the method calls and on_get the property reads of either interface. Events go
// through note into the one log stream, which main has to open before any callback can run.
FILE* out = nullptr;

// Flushes after each line, so a test polling the log sees an event while this process is still
// running.
void note(const std::string& line) {
  std::fprintf(out, "%s\n", line.c_str());
  std::fflush(out);
}

// The order of the interfaces matters: main picks them by index, [0] for the watcher and [1] for
// the login manager.
constexpr const char* kXml = R"(<node>
<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface>
<interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit">
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/>
  </method>
</interface>
</node>)";

// Runs once the last copy of a pipe's write end is closed, which is how a caller gives up its
// inhibitor. Returning G_SOURCE_REMOVE drops the watch together with the closed descriptor, so the
// loop doesn't poll a number that may be reused.
gboolean on_released(gint fd, GIOCondition, gpointer) {
  note("released");
  ::close(fd);
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const std::string m = method;
  if (m == "RegisterStatusNotifierItem") {
    const gchar* path = nullptr;
    // The & in the format borrows the strings from params, so they aren't freed here and mustn't
    // be kept after the call.
    g_variant_get(params, "(&s)", &path);
    note(std::string("item ") + sender + " " + path);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (m == "Inhibit") {
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    note(std::string("inhibit ") + what + "|" + who + "|" + why + "|" + mode);
    int p[2];
    if (::pipe(p) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
      return;
    }
    // Nothing is written to the pipe; only the hang-up is of interest.
    g_unix_fd_add(p[0], G_IO_HUP, on_released, nullptr);
    // Because the list owns the write end, dropping the references closes this process's copy. If
    // a copy stayed open here, the hang-up would not come when the caller closes its own.
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
    // The 0 is an index into the descriptor list, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    g_object_unref(fds);
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// Anything but the two names checked gets an empty string array, so items that registered show up
// in the log but not in RegisteredStatusNotifierItems.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  const std::string n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  out = std::fopen(argv[1], "a");
  if (!out) return 3;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return 4;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, &error);
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  // The objects are exported before the names are requested, so a client that sees a name appear
  // can already call its object.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, nullptr, nullptr, &error);
  g_dbus_connection_register_object(bus, "/org/freedesktop/login1", info->interfaces[1], &vtable, nullptr, nullptr, &error);
  for (const char* name : {"org.kde.StatusNotifierWatcher", "org.freedesktop.login1"}) {
    GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!r) return 5;
    g_variant_unref(r);
  }
  // Written after both name requests were answered, so a test can wait for this line before it
  // starts its client. Calls that arrive before the loop runs are queued for it.
  note("up");
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

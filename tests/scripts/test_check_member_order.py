"""scripts/check-member-order on small trees of its own: which constructors
it lets through, which it names with file and line, and that the checkout
itself passes."""
import pathlib
import subprocess
import tempfile
import unittest

TOP = pathlib.Path(__file__).resolve().parent.parent.parent
SCRIPT = TOP / "scripts" / "check-member-order"

# An owner of three parts, as a download task holds them: the header declares
# the members in this order; each case adds a constructor.
HEADER = """#pragma once
// A "{ text" with braces } and a ';' that must not confuse the reader.
namespace t {
class Schedule;
class Task : public Base {
public:
    Task(int gid, Listener& listener);
    Task(Listener& listener, int limit) : Base(listener), ranges_(limit), sink_(ranges_), schedule_(sink_, ranges_) {}
    struct Timer { int due; };
private:
    std::function<void()> done_;
    Ranges ranges_;
    Sink sink_;
    Schedule schedule_;
    int limit_ = 0;
};
}
"""


def check(constructor, header=HEADER):
    """Runs the script on a tree of the header and a .cpp with the constructor."""
    with tempfile.TemporaryDirectory() as top:
        src = pathlib.Path(top) / "src"
        (src / "http").mkdir(parents=True)
        (src / "http" / "task.h").write_text(header)
        (src / "http" / "task.cpp").write_text(f'#include "http/task.h"\nnamespace t {{\n{constructor}\n}}\n')
        return subprocess.run([str(SCRIPT), str(src)], capture_output=True, text=True)


class CheckMemberOrderTest(unittest.TestCase):
    def test_members_handed_only_what_is_built_before_them_pass(self):
        cases = [
            ("in declaration order", "Task::Task(int gid, Listener& l) : Base(l), ranges_(gid), sink_(ranges_) {}"),
            ("a parameter hides the member of its name",
             "Task::Task(int sink_, Listener& l) : Base(l), ranges_(sink_), schedule_(ranges_) {}"),
            ("another object's field of the same name",
             "Task::Task(int gid, Listener& l) : Base(l), ranges_(l.sink_), sink_(Other::schedule_) {}"),
            ("a type's name is no member", "Task::Task(int gid, Listener& l) : Base(l), ranges_(Sink(gid)) {}"),
            ("a nested type's constructor", "Task::Timer::Timer(int due) : due(due) {}"),
        ]
        for name, constructor in cases:
            result = check(constructor)
            self.assertEqual(result.returncode, 0, f"{name}: {result.stderr}")

    def test_a_member_handed_one_declared_after_it_is_named(self):
        cases = [
            ("a part handed the owner declared after it",
             "Task::Task(int gid, Listener& l)\n    : Base(l),\n      ranges_(gid),\n      sink_(schedule_) {}",
             "http/task.cpp:6: Task: sink_ is handed schedule_, which is built after it"),
            ("through this->", "Task::Task(int gid, Listener& l) : Base(l), ranges_(this->sink_) {}",
             "http/task.cpp:3: Task: ranges_ is handed sink_, which is built after it"),
            ("itself", "Task::Task(int gid, Listener& l) : Base(l), sink_(sink_) {}",
             "http/task.cpp:3: Task: sink_ is handed sink_, which is built after it"),
            ("a base, built before every member", "Task::Task(int gid, Listener& l) : Base(ranges_) {}",
             "http/task.cpp:3: Task: the base Base is handed ranges_, which is built after it"),
            ("after a member of a function type", "Task::Task(int gid, Listener& l) : done_(makeDone(limit_)) {}",
             "http/task.cpp:3: Task: done_ is handed limit_, which is built after it"),
        ]
        for name, constructor, named in cases:
            result = check(constructor)
            self.assertEqual(result.returncode, 1, name)
            self.assertIn(named, result.stderr, name)

    def test_an_owner_declared_before_the_parts_it_is_handed_is_named(self):
        # The owner first, as a schedule once was: its list may be in any
        # order, the members are built in the header's.
        owner_first = HEADER.replace("    Sink sink_;\n    Schedule schedule_;\n", "    Schedule schedule_;\n    Sink sink_;\n")
        result = check("Task::Task(int gid, Listener& l)\n    : Base(l),\n      ranges_(gid),\n"
                       "      schedule_(Parts{sink_, ranges_}, *this),\n      sink_(ranges_)\n{\n}", owner_first)
        self.assertEqual(result.returncode, 1)
        self.assertIn("http/task.cpp:6: Task: schedule_ is handed sink_, which is built after it", result.stderr)
        self.assertNotIn("ranges_, which", result.stderr)

    def test_constructors_in_the_class_and_default_initialisers_are_read_too(self):
        cases = [
            ("a constructor defined in the class",
             HEADER.replace("sink_(ranges_), schedule_(sink_, ranges_)", "sink_(schedule_), schedule_(ranges_)"),
             "http/task.h:8: Task: sink_ is handed schedule_, which is built after it"),
            ("a default initialiser", HEADER.replace("Sink sink_;", "Sink sink_{schedule_};"),
             "http/task.h:13: Task: sink_ is handed schedule_, which is built after it"),
        ]
        for name, header, named in cases:
            result = check("", header)
            self.assertEqual(result.returncode, 1, name)
            self.assertIn(named, result.stderr, name)

    def test_the_checkout_passes(self):
        result = subprocess.run([str(SCRIPT)], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()

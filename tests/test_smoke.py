from conftest import run_python


def test_top_package_imports_alone():
    proc = run_python(
        """
        import sys, quillmarsh
        print(quillmarsh.__version__, sorted(m for m in sys.modules if m.startswith("quillmarsh")))
        """
    )
    assert proc.stdout.split() == ["1.8.1", "['quillmarsh']"]

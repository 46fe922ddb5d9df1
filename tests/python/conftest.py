import os
import shutil

import pytest

SOURCE_DIR = os.environ.get("TARVEK_SOURCE_DIR",
                            os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.fixture
def book(tmp_path, monkeypatch):
    """The sample data file, copied into a fresh folder that is the working
    folder; its name without the extension."""
    shutil.copy(os.path.join(SOURCE_DIR, "examples", "BOOK.DAT"), tmp_path / "BOOK.DAT")
    monkeypatch.chdir(tmp_path)
    return "BOOK"


@pytest.fixture
def look():
    path = os.environ.get("TARVEK_LOOK_PATH")
    if not path:
        pytest.skip("TARVEK_LOOK_PATH names no tarvek-look")
    return path

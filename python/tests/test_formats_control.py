"""The format-layer control by name: an SML file loaded, a message built from
its tags, a received one recognised and its values read back."""

from pathlib import Path

import pytest

from tolva import A, decode, encode
from tolva.automation import Dispatch, DispatchError

PROG_ID = "TOLVAXACTIVEX.TolvaXActiveXCtrl.1"
SML = Path(__file__).resolve().parents[2] / "examples" / "sml" / "equipment.sml"
ASCII_TYPE = 65
FILE_NOT_FOUND, FILE_ALREADY_LOADED = 31, 48


def test_format_layer_object(registry, tmp_path):
    control = Dispatch(PROG_ID)
    assert control.IsLoading() is False
    assert control.Load(str(tmp_path / "missing.sml")) == FILE_NOT_FOUND
    assert control.Load(str(SML)) == 0
    assert control.Load(str(SML)) == FILE_ALREADY_LOADED
    assert control.IsLoading() is True
    assert "On_Line_Data" in control.MsgNames and "MDLN" in control.TagNames

    # Built from tags: the out-parameters come back after the result.
    assert control.SetItemValueByVal("MDLN", 0, ASCII_TYPE, 4, "ETCH") == 0
    assert control.SetItemValueByVal("SOFTREV", 0, ASCII_TYPE, 3, "1.0") == 0
    code, s, f, w, body = control.EncodeMessage("On_Line_Data")
    assert (code, s, f, w) == (0, 1, 2, 0)
    assert decode(body) == [A("ETCH"), A("1.0")]

    # Received: matched by format, its values stored in the tags.
    received = encode([A("CVD-2"), A("4.1")])
    assert control.CompareFormatAndStorageItems(1, 2, 0, received) == "On_Line_Data"
    assert control.GetItemValue("MDLN", 0) == (0, "CVD-2")
    assert control.GetItemInfo("SOFTREV", 0) == (0, ASCII_TYPE, 3)  # "4.1": three characters
    assert control.CompareFormatAndStorageItems(99, 1, 0, received) == ""  # no such format

    with pytest.raises(DispatchError):
        control.MsgNames = ()  # read-only
    assert control.Unload() is True and control.IsLoading() is False

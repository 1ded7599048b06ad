"""Named values of the C functions and the automation controls.

Each enumeration is an :class:`enum.IntEnum`, so its members pass wherever a
number is asked for (``control.DataItemOut(body, LIST_TYPE, 2)``) and numbers
that come back compare equal to them (``code == ReturnValue.FileNotFound``).
The members of the small enumerations are also names of this module.
"""

from __future__ import annotations

from enum import IntEnum

__all__ = [
    "EVENT_ID", "COMMMODE", "SECS_COMM_MODE", "HSMS_COMM_MODE", "SECSII_DATA_TYPE", "ReturnValue",
    "TOLVA_EVENT_RECV_MSG", "TOLVA_EVENT_SEND_MSG", "TOLVA_EVENT_CONNECTED",
    "TOLVA_EVENT_DISCONNECTED", "TOLVA_EVENT_REPLY_TIMEOUT", "HSMS_MODE", "SECS_MODE",
    "SECS_EQUIP_MODE", "SECS_HOST_MODE", "HSMS_PASSIVE_MODE", "HSMS_ACTIVE_MODE",
    "UNKNOWN_TYPE", "LIST_TYPE", "BINARY_TYPE", "BOOLEAN_TYPE", "ASCII_TYPE", "JIS_TYPE",
    "CHAR_2_TYPE", "INT_8_TYPE", "INT_1_TYPE", "INT_2_TYPE", "INT_4_TYPE", "FT_8_TYPE",
    "FT_4_TYPE", "UINT_8_TYPE", "UINT_1_TYPE", "UINT_2_TYPE", "UINT_4_TYPE",
]


class EVENT_ID(IntEnum):
    """Session events (``lMsgID`` of ``OnTolvaEvent``)."""
    TOLVA_EVENT_RECV_MSG = 1
    TOLVA_EVENT_SEND_MSG = 2
    TOLVA_EVENT_CONNECTED = 3
    TOLVA_EVENT_DISCONNECTED = 4
    TOLVA_EVENT_REPLY_TIMEOUT = 5


class COMMMODE(IntEnum):
    """``lCOMM_Mode``: the protocol of a session."""
    HSMS_MODE = 0
    SECS_MODE = 1


class SECS_COMM_MODE(IntEnum):
    """``SECS_Connect_Mode``: the side of a SECS-I session."""
    SECS_EQUIP_MODE = 0
    SECS_HOST_MODE = 1


class HSMS_COMM_MODE(IntEnum):
    """``HSMS_Connect_Mode``: who opens the HSMS-SS connection."""
    HSMS_PASSIVE_MODE = 0
    HSMS_ACTIVE_MODE = 1


class SECSII_DATA_TYPE(IntEnum):
    """Item formats as written with one length byte: the ``lType`` of the
    ``DataItem`` methods and the ``Type`` of the format-layer control."""
    UNKNOWN_TYPE = 0
    LIST_TYPE = 1
    BINARY_TYPE = 33
    BOOLEAN_TYPE = 37
    ASCII_TYPE = 65
    JIS_TYPE = 69
    CHAR_2_TYPE = 73
    INT_8_TYPE = 97  # the core's functions only
    INT_1_TYPE = 101
    INT_2_TYPE = 105
    INT_4_TYPE = 113
    FT_8_TYPE = 129
    FT_4_TYPE = 145
    UINT_8_TYPE = 161  # the core's functions only
    UINT_1_TYPE = 165
    UINT_2_TYPE = 169
    UINT_4_TYPE = 177


class ReturnValue(IntEnum):
    """Results of the format layer and of its control."""
    Success = 0
    MatchedFormatExit = 0
    SourceDataError = 1
    StringSizeTooSmall = 2
    NoSuchMessageID = 3
    NoSuchTagName = 4
    InternalError = 5
    NoSupportThisFunction = 6
    NoSuchHandleIDforFmts = 7
    NoSuchHandleIDforTags = 8
    NoSuchStreamNumber = 9
    NoSuchFunctionNumber = 10
    NoSuchMessageFormat = 11
    VariantCopyError = 12
    SourceDataIllegal = 13
    ListItemNotSupport = 14
    InternalDataError = 15
    LengthSettingValueIllegal = 16
    TypeSettingValueIllegal = 17
    LevelSettingValueIllegal = 18
    NotSupportThisFunc = 19
    NotAddElement = 20
    LengthTypeSettingValueIllegal = 21
    DataTypeSettingValueIllegal = 22
    NoSuportThisLengthType = 23
    MemSizeArgumentError = 24
    TgtSrcArgumentError = 25
    UnsupporttedVariantType = 26
    UnsupporttedItemType = 27
    ItemTypeError = 28
    EventDataArgumentError = 29
    LoadedAlready = 30
    FileNotFound = 31
    PathNotFound = 32
    AccessDenied = 33
    UnkownError = 34
    DirectoryIsArchiveFile = 35
    DirectoryIsCompressed = 36
    DirectoryIsEncrypted = 37
    DirectoryIsHidden = 38
    DirectoryIsReadOnly = 39
    DirectoryHasAnAssociatedReparsePoint = 40
    DirectoryIsPartOrUsedExclusivelyByTheOperatingSystem = 41
    FileIsArchiveFile = 42
    FileIsCompressed = 43
    FileIsEncrypted = 44
    FileIsHidden = 45
    FileWillNotBeIndexed = 46
    DataOfFileIsNotImmediatelyAvailable = 47
    FileAlreadyLoaded = 48
    StrNumSetValIllegal = 49
    FuncNumSetValIllegal = 50
    Stream_Function_WBit_NotMatch = 51
    MsgFmtNotMatch = 52
    ItemTypeNotMatch = 53
    ItemLengthNotMatch = 54
    ItemDataNotMatch = 55
    AddItemActionError = 56
    NoSupplySendMessageFunction = 57
    NoSuchMsgName = 58
    ParsingError = 59
    NoSuchTargetExit = 60
    ThisNickNameExit = 61
    ThisTagNotExit = 62
    TheItemNotExit = 63
    ThereIsNoItem = 64
    ThereIsNoTagName = 65
    NickNameArgumentError = 66


TOLVA_EVENT_RECV_MSG = EVENT_ID.TOLVA_EVENT_RECV_MSG
TOLVA_EVENT_SEND_MSG = EVENT_ID.TOLVA_EVENT_SEND_MSG
TOLVA_EVENT_CONNECTED = EVENT_ID.TOLVA_EVENT_CONNECTED
TOLVA_EVENT_DISCONNECTED = EVENT_ID.TOLVA_EVENT_DISCONNECTED
TOLVA_EVENT_REPLY_TIMEOUT = EVENT_ID.TOLVA_EVENT_REPLY_TIMEOUT

HSMS_MODE = COMMMODE.HSMS_MODE
SECS_MODE = COMMMODE.SECS_MODE

SECS_EQUIP_MODE = SECS_COMM_MODE.SECS_EQUIP_MODE
SECS_HOST_MODE = SECS_COMM_MODE.SECS_HOST_MODE

HSMS_PASSIVE_MODE = HSMS_COMM_MODE.HSMS_PASSIVE_MODE
HSMS_ACTIVE_MODE = HSMS_COMM_MODE.HSMS_ACTIVE_MODE

UNKNOWN_TYPE = SECSII_DATA_TYPE.UNKNOWN_TYPE
LIST_TYPE = SECSII_DATA_TYPE.LIST_TYPE
BINARY_TYPE = SECSII_DATA_TYPE.BINARY_TYPE
BOOLEAN_TYPE = SECSII_DATA_TYPE.BOOLEAN_TYPE
ASCII_TYPE = SECSII_DATA_TYPE.ASCII_TYPE
JIS_TYPE = SECSII_DATA_TYPE.JIS_TYPE
CHAR_2_TYPE = SECSII_DATA_TYPE.CHAR_2_TYPE
INT_8_TYPE = SECSII_DATA_TYPE.INT_8_TYPE
INT_1_TYPE = SECSII_DATA_TYPE.INT_1_TYPE
INT_2_TYPE = SECSII_DATA_TYPE.INT_2_TYPE
INT_4_TYPE = SECSII_DATA_TYPE.INT_4_TYPE
FT_8_TYPE = SECSII_DATA_TYPE.FT_8_TYPE
FT_4_TYPE = SECSII_DATA_TYPE.FT_4_TYPE
UINT_8_TYPE = SECSII_DATA_TYPE.UINT_8_TYPE
UINT_1_TYPE = SECSII_DATA_TYPE.UINT_1_TYPE
UINT_2_TYPE = SECSII_DATA_TYPE.UINT_2_TYPE
UINT_4_TYPE = SECSII_DATA_TYPE.UINT_4_TYPE

// What both drivers share between their wire and the application.
//
// How a driver uses it:
// - Sending. The caller's thread frames a message (HSMS: the whole frame;
//   SECS-I: each block) and puts it in a CBlockQueue; the driver's own thread
//   takes the next one with FlowControl::TakeNext, writes it, and once the
//   whole message is out calls FlowControl::Sent and, for a primary with W,
//   PendingReplyList::Add with the record of the sent message.
// - Receiving. A reply takes its entry out with PendingReplyList::Take; the
//   driver opens or closes the transaction in its own order (OpenIfIdle,
//   CloseIfOpen). SECS-I gathers the blocks of a message in a
//   PartialMessageList and supervises the gaps (T4) with a second
//   PendingReplyList.
// - Supervision. An ExpiryScanner per list takes out what ran out (T3; T4)
//   and hands it to the driver, which turns it into a TimeoutRecord.
// - Records. MessageRecord, NoticeRecord and TimeoutRecord fill RECEIVE_DATA
//   with the texts both drivers use. A driver that keeps its records (HSMS-SS)
//   delivers with Delivery::Deliver; one that hands them over (SECS-I, given
//   back with SECSI_FreeReceivedData) copies them with CopyRecord and calls
//   Delivery::Hand from its message thread; FreeRecord gives them back.
// - A lost link. The driver raises a notice with LostLinkNotifier::Raise,
//   naming the run (one start to its stop) it belongs to; the notifier's
//   thread calls the driver's action, which stops the run only when it is
//   still the current one and then calls Delivery::DeliverLinkLost. Without a
//   handler the driver calls Delivery::PostLinkLost instead.
// - Logging stays with the driver (Tolva::CConnection); times come from the
//   platform clock, so tests move them by hand.
//
// Locks: a driver's own locks before the lock of a queue or list; none of
// these classes calls back into the driver while holding its lock.
#pragma once

#include "core/link/delivery.h"
#include "core/link/expiry.h"
#include "core/link/flow_control.h"
#include "core/link/lists.h"
#include "core/link/records.h"

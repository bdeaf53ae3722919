// store/Output.cpp - the sorted lines written in index order, or from the last line
// down for /D, stepping a block/slot cursor so no line number is divided.
#include "store/Output.hpp"
#include "console/Streams.hpp"
#include "driver/SortOptions.hpp"
#include "driver/Stop.hpp"
#include "platform/Memory.hpp"
#include "store/LineStore.hpp"
#include "store/XmsStore.hpp"

[[noreturn]] static void CannotWrite() { StopProgram(ReportWriteFailure()); }

static void WriteLineAtCursor() {
    LineRef ref = GetEntry(EntryCell(BlockNo, SlotNo));
    if (XmsHandle == 0) {
        WriteStr(OutputText, *reinterpret_cast<const CountedString*>(HeapPointer(ref)));
    } else {
        CountedString& line = FixedBuffers[FixedRetBuffer];
        Retstrxms(ref, line);
        WriteStr(OutputText, line);
    }
    WriteLn(OutputText);
    if (IoPending()) CannotWrite();
}

void WriteSortedLines() {
    if (OutputName.Len != 0) SetTextBuf(OutputText, TextBuffer, TextBufferSize);
    if (LineCount != -1) {
        if (Descending) {
            BlockNo = LineCount / BlockSlots;
            SlotNo = LineCount % BlockSlots;
            for (;;) {
                WriteLineAtCursor();
                if (BlockNo == 0 && SlotNo == 0) break;
                if (SlotNo > 0) {
                    --SlotNo;
                } else {
                    --BlockNo;
                    SlotNo = BlockSlots - 1;
                }
            }
        } else {
            std::int32_t lastBlock = LineCount / BlockSlots;
            std::int32_t lastSlot = LineCount % BlockSlots;
            BlockNo = 0;
            SlotNo = 0;
            // Past the last slot of a full last block the cursor stands at slot 0 of
            // the next block: the slot test alone would walk on into a nil block.
            while (BlockNo < lastBlock || (BlockNo == lastBlock && SlotNo <= lastSlot)) {
                WriteLineAtCursor();
                if (SlotNo < BlockSlots - 1) {
                    ++SlotNo;
                } else {
                    ++BlockNo;
                    SlotNo = 0;
                }
            }
        }
    }
    CloseFile(OutputText);
    if (IoPending()) CannotWrite();
}

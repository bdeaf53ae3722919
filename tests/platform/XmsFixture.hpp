// tests/platform/XmsFixture.hpp - a fresh emulated XMS driver of 1 MB under DOS 5 for
// each test, and the build's own size back after it.
#pragma once
#include <gtest/gtest.h>
#include "platform/DosProcess.hpp"
#include "platform/Memory.hpp"
#include "platform/Xms.hpp"
#include "store/XmsDriver.hpp"

class XmsFixture : public testing::Test {
protected:
    void SetUp() override {
        TestSetDosVersion(5, 0);
        TestXmsReset(1024);
        TestResetHeap();
        XmsDetect();
    }
    void TearDown() override {
        TestXmsReset(VURN_XMS_KB);
        TestSetDosVersion(5, 0);
    }
};

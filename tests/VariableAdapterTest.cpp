// The read-only variable adapter on a PEI core that offers only the PI
// specification's Variable2 PPI: it installs the Framework PPI, and the
// module finds its table through it; every call reaches Variable2 with the
// PPI itself as first argument and the caller's other arguments unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/VariableAdapter.h"
#include "include/ResumeScript.h"
#include "sim/FakePei.h"
#include "tests/TestBench.h"

namespace {

const EFI_GUID kFrameworkGuid = PEI_READ_ONLY_VARIABLE_PPI_GUID;
const EFI_GUID kVariable2Guid = PEI_READ_ONLY_VARIABLE2_PPI_GUID;
const EFI_GUID kTableGuid = RESUME_TABLE_VARIABLE_GUID;

// A core of today: boot mode, LocatePpi and InstallPpi, and a Variable2 PPI
// holding one variable, "VekInit". Records what the adapter passes on.
struct Variable2Core {
  struct Read {
    const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This;
    std::u16string Name;
    EFI_GUID Guid;
    UINT32* Attributes;
    UINTN SizeIn;
    VOID* Data;
  };

  Variable2Core() {
    Table.LocatePpi = &LocatePpi;
    Table.GetBootMode = &GetBootMode;
    Table.InstallPpi = &InstallPpi;
    Variable2.GetVariable = &GetVariable;
    Variable2.NextVariableName = &NextVariableName;
    Current = this;
  }
  ~Variable2Core() { Current = nullptr; }
  const EFI_PEI_SERVICES** Services() { return &Pointer; }

  static EFI_STATUS EFIAPI GetBootMode(const EFI_PEI_SERVICES**, EFI_BOOT_MODE* Mode) {
    *Mode = BOOT_ON_S3_RESUME;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES** Services, const EFI_GUID* Guid, UINTN Instance,
                                     EFI_PEI_PPI_DESCRIPTOR**, VOID** Ppi) {
    EXPECT_EQ(Services, Current->Services());
    EXPECT_EQ(Instance, 0u);
    if (sim::SameGuid(*Guid, kVariable2Guid) && Current->OffersVariable2) {
      *Ppi = &Current->Variable2;
      return EFI_SUCCESS;
    }
    if (sim::SameGuid(*Guid, kFrameworkGuid) && Current->Installed != nullptr) {
      *Ppi = const_cast<VOID*>(Current->Installed->Ppi);
      return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
  }
  static EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES**, const EFI_PEI_PPI_DESCRIPTOR* List) {
    Current->Installed = List;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI GetVariable(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, const CHAR16* Name,
                                       const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize, VOID* Data) {
    Current->Reads.push_back({This, Name, *Guid, Attributes, *DataSize, Data});
    if (std::u16string(Name) != RESUME_TABLE_VARIABLE_NAME || !sim::SameGuid(*Guid, kTableGuid)) {
      return EFI_NOT_FOUND;
    }
    if (*DataSize < sizeof(uint32_t)) {
      *DataSize = sizeof(uint32_t);
      return EFI_BUFFER_TOO_SMALL;
    }
    *DataSize = sizeof(uint32_t);
    *static_cast<uint32_t*>(Data) = Current->TableAddress;
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI NextVariableName(const EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, UINTN* NameSize, CHAR16* Name,
                                            EFI_GUID* Guid) {
    Current->NextThis = This;
    Current->NextArguments = {NameSize, Name, Guid};
    return EFI_BUFFER_TOO_SMALL;
  }

  static Variable2Core* Current;
  EFI_PEI_SERVICES Table{};
  const EFI_PEI_SERVICES* Pointer = &Table;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI Variable2{};
  bool OffersVariable2 = true;
  uint32_t TableAddress = bench::kTable;
  const EFI_PEI_PPI_DESCRIPTOR* Installed = nullptr;
  std::vector<Read> Reads;
  const EFI_PEI_READ_ONLY_VARIABLE2_PPI* NextThis = nullptr;
  std::vector<void*> NextArguments;
};
Variable2Core* Variable2Core::Current = nullptr;

class VariableAdapter : public bench::Bench {
 protected:
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* InstallAdapter() {
    EXPECT_EQ(VariableAdapterEntryPoint(nullptr, core_.Services()), EFI_SUCCESS);
    if (core_.Installed == nullptr) return nullptr;
    return static_cast<const EFI_PEI_READ_ONLY_VARIABLE_PPI*>(core_.Installed->Ppi);
  }
  Variable2Core core_;
};

TEST_F(VariableAdapter, InstallsTheFrameworkPpiAsOneTerminatedDescriptor) {
  ASSERT_NE(InstallAdapter(), nullptr);
  EXPECT_EQ(core_.Installed->Flags, EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  EXPECT_TRUE(sim::SameGuid(*core_.Installed->Guid, kFrameworkGuid));
}

TEST_F(VariableAdapter, TheModuleFindsItsTableThroughTheAdapterAndReplaysTheEntry) {
  sim::ScriptWriter(machine(), bench::kTable).SidebandRmw(bench::kBlock, 0x100, 0, 5).Write();
  machine().sideband().SetTarget(0, 0x100, 0);
  InstallAdapter();

  EXPECT_EQ(ResumeDispatchEntryPoint(nullptr, core_.Services()), EFI_SUCCESS);

  EXPECT_EQ(machine().sideband().Target(0, 0x100), 5u);
  EXPECT_EQ(NextOffset(), 8u);
  ASSERT_EQ(core_.Reads.size(), 1u);
  const Variable2Core::Read& read = core_.Reads[0];
  EXPECT_EQ(read.This, &core_.Variable2);  // the PPI, where the module passed the services pointer
  EXPECT_EQ(read.Name, RESUME_TABLE_VARIABLE_NAME);
  EXPECT_TRUE(sim::SameGuid(read.Guid, kTableGuid));
  EXPECT_EQ(read.Attributes, nullptr);
  EXPECT_EQ(read.SizeIn, sizeof(uint32_t));
  EXPECT_EQ(read.Data, &CachedResumeTable);
}

TEST_F(VariableAdapter, ForwardsEveryArgumentAndStatusOfBothServices) {
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* ppi = InstallAdapter();
  ASSERT_NE(ppi, nullptr);
  uint8_t small[2];
  UINTN size = sizeof(small);
  UINT32 attributes = 0;
  EXPECT_EQ(ppi->GetVariable(core_.Services(), RESUME_TABLE_VARIABLE_NAME, &kTableGuid, &attributes, &size, small),
            EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(uint32_t));  // Variable2's answer comes back unchanged
  ASSERT_EQ(core_.Reads.size(), 1u);
  EXPECT_EQ(core_.Reads[0].Attributes, &attributes);
  EXPECT_EQ(core_.Reads[0].Data, small);

  UINTN nameSize = 4;
  CHAR16 name[2];
  EFI_GUID guid{};
  EXPECT_EQ(ppi->GetNextVariableName(core_.Services(), &nameSize, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(core_.NextThis, &core_.Variable2);
  EXPECT_EQ(core_.NextArguments, (std::vector<void*>{&nameSize, name, &guid}));
}

TEST_F(VariableAdapter, WithoutVariable2EveryCallFailsAndNothingIsCalled) {
  const EFI_PEI_READ_ONLY_VARIABLE_PPI* ppi = InstallAdapter();
  ASSERT_NE(ppi, nullptr);
  core_.OffersVariable2 = false;  // located at each call: gone now
  uint32_t data = 0;
  UINTN size = sizeof(data);
  EXPECT_EQ(ppi->GetVariable(core_.Services(), RESUME_TABLE_VARIABLE_NAME, &kTableGuid, nullptr, &size, &data),
            EFI_NOT_FOUND);
  UINTN nameSize = 0;
  EXPECT_EQ(ppi->GetNextVariableName(core_.Services(), &nameSize, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_TRUE(core_.Reads.empty());
  EXPECT_EQ(core_.NextThis, nullptr);
  EXPECT_EQ(ResumeDispatchEntryPoint(nullptr, core_.Services()), EFI_NOT_FOUND);
  EXPECT_EQ(CachedResumeTable, 0u);
}

}  // namespace

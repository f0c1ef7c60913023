// A small assembler for tests and benchmarks: writes compiled files word by
// word, with labels for jump targets and pooled data items.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "vm/format.h"
#include "vm/opcodes.h"

namespace ruk::test {

class RukBuilder {
 public:
  // Emits an instruction; operand words follow the opcode.
  RukBuilder& Op(uint32_t opcode, std::vector<uint32_t> operands = {}) {
    code_.push_back(opcode);
    for (uint32_t w : operands) code_.push_back(w);
    return *this;
  }
  RukBuilder& Word(uint32_t w) {
    code_.push_back(w);
    return *this;
  }
  // Jump-like instruction to a named label, resolved by Build().
  RukBuilder& OpTo(uint32_t opcode, const std::string& label) {
    code_.push_back(opcode);
    fixups_.emplace_back(code_.size(), label);
    code_.push_back(0);
    return *this;
  }
  RukBuilder& Label(const std::string& name) {
    labels_[name] = static_cast<uint32_t>(code_.size());
    return *this;
  }
  // Adds (or reuses) a data item and returns its offset.
  uint32_t Data(const std::string& bytes) {
    auto it = pool_.find(bytes);
    if (it != pool_.end()) return it->second;
    uint32_t offset = static_cast<uint32_t>(data_.size());
    data_.resize(data_.size() + DataItemSize(static_cast<uint32_t>(bytes.size())), 0);
    WriteLE32(data_.data() + offset, static_cast<uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), data_.begin() + offset + 4);
    pool_[bytes] = offset;
    return offset;
  }
  uint32_t Here() const { return static_cast<uint32_t>(code_.size()); }

  // The linked code words.
  std::vector<uint32_t> Code() const {
    std::vector<uint32_t> code = code_;
    for (const auto& [index, label] : fixups_) {
      auto it = labels_.find(label);
      code[index] = it == labels_.end() ? 0xFFFFFFFFu : it->second;
    }
    return code;
  }
  const std::vector<uint8_t>& DataBytes() const { return data_; }

  // The whole compiled file.
  std::string Bytes() const {
    std::vector<uint32_t> code = Code();
    std::string out(kCompiledMagic, 4);
    auto put = [&out](uint32_t w) {
      unsigned char b[4];
      WriteLE32(b, w);
      out.append(reinterpret_cast<char*>(b), 4);
    };
    put(static_cast<uint32_t>(code.size()));
    put(static_cast<uint32_t>(data_.size()));
    for (uint32_t w : code) put(w);
    out.append(reinterpret_cast<const char*>(data_.data()), data_.size());
    return out;
  }
  void WriteFile(const std::string& path) const {
    std::ofstream f(path, std::ios::binary);
    std::string b = Bytes();
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }

 private:
  std::vector<uint32_t> code_;
  std::vector<uint8_t> data_;
  std::map<std::string, uint32_t> labels_;
  std::map<std::string, uint32_t> pool_;
  std::vector<std::pair<size_t, std::string>> fixups_;
};

}  // namespace ruk::test

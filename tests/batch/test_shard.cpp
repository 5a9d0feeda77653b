/*
 * Tests how inputs are divided among N shares and how a share is chosen. TakeShare must give each
 * input, duplicates merged, to exactly one share, returned sorted by bytes and the same whatever
 * order the list comes in, with share sizes within one of each other. ParseShard reads "K/N"
 * directly, or "auto" and "auto/N" from scheduler variables, trying Slurm first, then AWS Batch,
 * then Kubernetes. It returns a Shard or an error text, and the data rows list the accepted and
 * refused cases.
 */
#include "shard.h"

#include <QtTest>

#include <algorithm>
#include <random>
#include <set>

using kestrova::ParseShard;
using kestrova::SchedulerEnvironment;
using kestrova::Shard;
using kestrova::TakeShare;

// Lets these types travel as QTest data columns.
Q_DECLARE_METATYPE(std::vector<std::string>)
Q_DECLARE_METATYPE(Shard)

namespace {

// "picture_0007.png" style names, with a few that differ only in bytes above ASCII, in case,
// and in length, and every name given twice when `duplicates` is set.
std::vector<std::string> Names(int count, bool duplicates) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0:
        names.push_back("shots/picture_" + std::to_string(i) + ".png");
        break;
      case 1:
        names.push_back("shots/Picture_" + std::to_string(i) + ".png");
        break;
      case 2:
        names.push_back("shots/\xc3\xa9t\xc3\xa9_" + std::to_string(i) + ".jpg");
        break;
      default:
        names.push_back("shots/deep/folder/p" + std::to_string(i));
        break;
    }
  }
  if (duplicates) {
    // Appends a copy, since inserting a vector's own range into itself is not allowed.
    const std::vector<std::string> again = names;
    names.insert(names.end(), again.begin(), again.end());
  }
  return names;
}

// Turns "A=1;B=2" into a map, skipping empty pairs; "JOB_COMPLETION_INDEX=" maps to an empty
// value.
SchedulerEnvironment Environment(const QString& text) {
  SchedulerEnvironment environment;
  for (const QString& pair : text.split(';', Qt::SkipEmptyParts)) {
    const qsizetype equals = pair.indexOf('=');
    environment[pair.left(equals).toStdString()] = pair.mid(equals + 1).toStdString();
  }
  return environment;
}

}  // namespace

class TestShard : public QObject {
  Q_OBJECT

 private slots:
  void SharesAreDisjointCompleteAndEven_data();
  void SharesAreDisjointCompleteAndEven();
  void ShareFollowsTheBytesOfThePaths();
  void ParseShard_data();
  void ParseShard();
};

void TestShard::SharesAreDisjointCompleteAndEven_data() {
  QTest::addColumn<std::vector<std::string>>("inputs");
  QTest::addColumn<int>("count");
  const struct {
    const char* name;
    int size;
    bool duplicates;
  } lists[] = {{"no input", 0, false}, {"one input", 1, false},  {"three inputs", 3, false},
               {"forty", 40, false},   {"forty-one", 41, false}, {"1000 given twice", 1000, true}};
  // Six list kinds times seven counts make 42 rows, some with more shares than inputs.
  for (const auto& list : lists) {
    for (const int count : {1, 2, 3, 4, 7, 16, 100}) {
      QTest::addRow("%s, %d shares", list.name, count)
          << Names(list.size, list.duplicates) << count;
    }
  }
}

void TestShard::SharesAreDisjointCompleteAndEven() {
  QFETCH(std::vector<std::string>, inputs);
  QFETCH(int, count);
  // Duplicates collapse here, so completeness is checked against distinct names.
  const std::set<std::string> distinct(inputs.begin(), inputs.end());
  // Every machine may list the inputs in another order (a folder's entries come unsorted).
  std::vector<std::string> shuffled = inputs;
  // Seeded with count, so each row's order is repeatable.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(count));

  std::set<std::string> seen;
  std::size_t smallest = distinct.size();
  std::size_t largest = 0;
  for (int index = 1; index <= count; ++index) {
    // Shares run from 1 to count; each share taken from the original must equal the one taken from
    // the shuffled list.
    const std::vector<std::string> share = TakeShare(inputs, Shard{index, count});
    QCOMPARE(TakeShare(shuffled, Shard{index, count}), share);
    QVERIFY(std::is_sorted(share.begin(), share.end()));
    for (const std::string& input : share) {
      // insert fails for a name already seen in an earlier share or repeated in this one.
      QVERIFY2(seen.insert(input).second, ("in two shares: " + input).c_str());
    }
    smallest = std::min(smallest, share.size());
    largest = std::max(largest, share.size());
  }
  QCOMPARE(seen, distinct);
  // For example, 41 inputs in 4 shares must be 11, 10, 10, 10; 3 inputs in 100 shares give three
  // shares of one and 97 empty.
  QVERIFY(largest - smallest <= 1);
}

void TestShard::ShareFollowsTheBytesOfThePaths() {
  // Upper case before lower case, bytes above ASCII last, whatever the locale would say.
  const std::vector<std::string> inputs = {"b.png", "a.png", "\xc3\xa9.png", "B.png", "a.png"};
  // Sorted by bytes the distinct names are "B.png", "a.png", "b.png", then the high-byte one. They
  // are dealt in turn: share 1 gets the 1st and 3rd, share 2 the 2nd and 4th.
  QCOMPARE(TakeShare(inputs, Shard{1, 2}), (std::vector<std::string>{"B.png", "b.png"}));
  QCOMPARE(TakeShare(inputs, Shard{2, 2}), (std::vector<std::string>{"a.png", "\xc3\xa9.png"}));
}

void TestShard::ParseShard_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("environment");
  QTest::addColumn<int>("index");  // 0: refused
  QTest::addColumn<int>("count");
  QTest::addColumn<QString>("error");  // a part of the reason

  const QString usage = "--shard takes K/N";
  QTest::newRow("K/N") << "3/4"
                       << "" << 3 << 4 << "";
  QTest::newRow("last share") << "4/4"
                              << "" << 4 << 4 << "";
  QTest::newRow("one share") << "1/1"
                             << "" << 1 << 1 << "";
  QTest::newRow("K/N ignores the scheduler")
      << "1/2"
      << "SLURM_ARRAY_TASK_ID=3;SLURM_ARRAY_TASK_MIN=0;SLURM_ARRAY_TASK_COUNT=4" << 1 << 2 << "";
  QTest::newRow("share 0") << "0/4"
                           << "" << 0 << 0 << "counted from 1 to 4";
  QTest::newRow("past the last") << "5/4"
                                 << "" << 0 << 0 << "counted from 1 to 4";
  QTest::newRow("no shares") << "1/0"
                             << "" << 0 << 0 << "at least 1";
  // Refused with the usage text: signs, spaces, extra parts, decimals, words, and a count too
  // large for an int.
  for (const char* text : {"", "3", "3/", "/4", "-1/4", "+1/4", " 1/4", "1/4/5", "1.0/4", "x/y",
                           "1/-4", "automatic", "auto/", "auto/x", "auto/-1", "1/9999999999"}) {
    QTest::addRow("malformed \"%s\"", text) << text << "" << 0 << 0 << usage;
  }

  const QString slurm = "SLURM_ARRAY_TASK_ID=%1;SLURM_ARRAY_TASK_MIN=%2;SLURM_ARRAY_TASK_COUNT=%3";
  // Slurm's K is id minus MIN plus one, and N is COUNT: id 2 from 0 gives 3/4.
  QTest::newRow("slurm 0-3, task 2") << "auto" << slurm.arg(2).arg(0).arg(4) << 3 << 4 << "";
  QTest::newRow("slurm 1-4, task 1") << "auto" << slurm.arg(1).arg(1).arg(4) << 1 << 4 << "";
  QTest::newRow("slurm one task") << "auto" << slurm.arg(7).arg(7).arg(1) << 1 << 1 << "";
  // MAX 7 and STEP 2 make tasks 1, 3, 5, 7; id 5 is the third, so 3/4.
  QTest::newRow("slurm 1-7:2, task 5")
      << "auto" << slurm.arg(5).arg(1).arg(4) + ";SLURM_ARRAY_TASK_MAX=7;SLURM_ARRAY_TASK_STEP=2"
      << 3 << 4 << "";
  // From 1 to 9 with step 1 would be 9 tasks, but COUNT is 3, so the ids cannot be evenly spaced.
  QTest::newRow("slurm list 1,4,9")
      << "auto" << slurm.arg(4).arg(1).arg(3) + ";SLURM_ARRAY_TASK_MAX=9;SLURM_ARRAY_TASK_STEP=1"
      << 0 << 0 << "not evenly spaced";
  // Id 0 lies before MIN 1.
  QTest::newRow("slurm id below the first")
      << "auto" << slurm.arg(0).arg(1).arg(4) << 0 << 0 << "not evenly spaced";
  // Id 9 with MIN 0 and COUNT 4 lies past the last task, 3.
  QTest::newRow("slurm id past the count")
      << "auto" << slurm.arg(9).arg(0).arg(4) << 0 << 0 << "not evenly spaced";
  QTest::newRow("slurm without a count") << "auto"
                                         << "SLURM_ARRAY_TASK_ID=1;SLURM_ARRAY_TASK_MIN=0" << 0 << 0
                                         << "SLURM_ARRAY_TASK_COUNT is not";
  QTest::newRow("slurm id not a number") << "auto" << slurm.arg("one").arg(0).arg(4) << 0 << 0
                                         << "SLURM_ARRAY_TASK_ID is \"one\", not a whole number";
  QTest::newRow("slurm auto/N agrees") << "auto/4" << slurm.arg(3).arg(0).arg(4) << 4 << 4 << "";
  // In auto/N the given N must equal the scheduler's count.
  QTest::newRow("slurm auto/N disagrees")
      << "auto/4" << slurm.arg(1).arg(0).arg(3) << 0 << 0 << "the Slurm array has 3 tasks, not 4";
  // With Slurm present, JOB_COMPLETION_INDEX is not used: Slurm id 1 from 0 gives 2/4.
  QTest::newRow("slurm before kubernetes")
      << "auto/4" << slurm.arg(1).arg(0).arg(4) + ";JOB_COMPLETION_INDEX=3" << 2 << 4 << "";

  const QString aws = "AWS_BATCH_JOB_ARRAY_INDEX=%1;AWS_BATCH_JOB_ARRAY_SIZE=%2";
  // AWS indexes count from 0, so K is index + 1: index 0 gives 1/4, index 3 gives 4/4.
  QTest::newRow("aws first child") << "auto" << aws.arg(0).arg(4) << 1 << 4 << "";
  QTest::newRow("aws last child") << "auto" << aws.arg(3).arg(4) << 4 << 4 << "";
  QTest::newRow("aws auto/N agrees") << "auto/4" << aws.arg(2).arg(4) << 3 << 4 << "";
  QTest::newRow("aws auto/N disagrees")
      << "auto/4" << aws.arg(2).arg(3) << 0 << 0 << "the AWS Batch array has 3 children, not 4";
  QTest::newRow("aws index past the size")
      << "auto" << aws.arg(4).arg(4) << 0 << 0 << "numbered from 0 to 3";
  // Size 0 leaves no valid index; the message still reads 0 to size - 1.
  QTest::newRow("aws size 0") << "auto" << aws.arg(0).arg(0) << 0 << 0 << "numbered from 0 to -1";
  QTest::newRow("aws without a size")
      << "auto"
      << "AWS_BATCH_JOB_ARRAY_INDEX=1" << 0 << 0 << "AWS_BATCH_JOB_ARRAY_SIZE is not";
  // A leading minus counts as not a whole number.
  QTest::newRow("aws index not a number")
      << "auto" << aws.arg("-1").arg(4) << 0 << 0
      << "AWS_BATCH_JOB_ARRAY_INDEX is \"-1\", not a whole number";
  QTest::newRow("aws before kubernetes")
      << "auto/4" << aws.arg(1).arg(4) + ";JOB_COMPLETION_INDEX=3" << 2 << 4 << "";
  // Slurm id 0 of 2 gives 1/2, and the AWS values are not used.
  QTest::newRow("slurm before aws")
      << "auto" << slurm.arg(0).arg(0).arg(2) + ";" + aws.arg(3).arg(4) << 1 << 2 << "";

  // Kubernetes gives only an index from 0, so N comes from auto/N: index 0 gives 1/4.
  QTest::newRow("kubernetes first") << "auto/4"
                                    << "JOB_COMPLETION_INDEX=0" << 1 << 4 << "";
  QTest::newRow("kubernetes last") << "auto/4"
                                   << "JOB_COMPLETION_INDEX=3" << 4 << 4 << "";
  QTest::newRow("kubernetes past the count")
      << "auto/4"
      << "JOB_COMPLETION_INDEX=4" << 0 << 0 << "run from 0 to 3";
  QTest::newRow("kubernetes index not a number")
      << "auto/4"
      << "JOB_COMPLETION_INDEX=" << 0 << 0 << "not a whole number";
  // Without N, a Kubernetes index alone is refused.
  QTest::newRow("kubernetes without N")
      << "auto"
      << "JOB_COMPLETION_INDEX=2" << 0 << 0 << "give --shard auto/N";
  QTest::newRow("auto/0") << "auto/0"
                          << "JOB_COMPLETION_INDEX=0" << 0 << 0 << "at least 1";
  QTest::newRow("no scheduler") << "auto"
                                << "" << 0 << 0 << "not a task of a job array";
  QTest::newRow("no scheduler, auto/N") << "auto/4"
                                        << "" << 0 << 0 << "not a task of a job array";
}

void TestShard::ParseShard() {
  QFETCH(QString, text);
  QFETCH(QString, environment);
  QFETCH(int, index);
  QFETCH(int, count);
  QFETCH(QString, error);
  // The leading :: picks the library's ParseShard, brought in by the using declaration, over this
  // class's slot of the same name.
  const kestrova::ShardChoice choice = ::ParseShard(text.toStdString(), Environment(environment));
  // Refused rows must carry no shard and an error holding the expected words; accepted rows print
  // the error if the shard is missing.
  if (index == 0) {
    QVERIFY(!choice.shard);
    QVERIFY2(QString::fromStdString(choice.error).contains(error), choice.error.c_str());
  } else {
    QVERIFY2(choice.shard, choice.error.c_str());
    QCOMPARE(*choice.shard, (Shard{index, count}));
  }
}

QTEST_GUILESS_MAIN(TestShard)
#include "test_shard.moc"

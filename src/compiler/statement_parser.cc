// Statement parser: statement forms, expression collection and their errors.
#include "compiler/statement_parser.h"

#include "compiler/expr_compiler.h"

namespace compiler {

namespace {

// Keywords whose form is: word ( expression )
bool takesCondition(int k) {
  return k == kAt || k == kElseif || k == kEvery || k == kIf || k == kWhen || k == kWhile ||
         k == kFor || k == kAfter || k == kForlist;
}

// Keywords that stand alone and end the statement at once.
bool standsAlone(int k) {
  return k == kBreak || k == kElse || k == kEnd || k == kStop || k == kAbort;
}

}  // namespace

bool StatementParser::fail(Statement& s, int code) {
  expression_.clear();
  s.status = StatementStatus::kFailed;
  diag_.reportError(s.head.line, code);
  return false;
}

void StatementParser::collect(Statement&, Token token) { expression_.add(std::move(token)); }

bool StatementParser::parseToken(Statement& s, Token token) {
  switch (s.parseState) {
    case kStart: {
      // statement: command "(" args ")" | target "=" expr | keyword ...
      s.head = std::move(token);
      const Token& h = s.head;
      switch (h.kind) {
        case kCallWord:
          s.parseState = kWantBracket;
          return true;
        case kIdentifier:
          s.parseState = kWantEquals;
          return true;
        case kModelName:
          if (names_) names_->registerModelVariable(h);
          s.parseState = kWantEquals;
          return true;
        case kDollarName:
          // A leading $name is a tag that the language ignores: the next
          // token becomes the head. Alone on its line it makes an empty
          // statement that does nothing.
          s.head.text.clear();
          s.head.hasText = false;
          return true;
        case kKeyword:
          if (takesCondition(h.keyword)) {
            s.parseState = kWantBracket;
            return true;
          }
          if (standsAlone(h.keyword)) {
            if (finishStatement(s)) s.status = StatementStatus::kComplete;
            return false;
          }
          if (h.keyword == kGoto || h.keyword == kLabel) {
            s.parseState = kWantName;
            return true;
          }
          return fail(s, kParseError);  // integer, real, string: no longer statements
        default:
          return fail(s, kParseError);
      }
    }
    case kCollecting:
      switch (token.kind) {
        case kKeyword:
        case kDollarName:
        case kEquals:
          return fail(s, kParseError);
        case kOpenBracket:
          ++s.bracketDepth;
          collect(s, std::move(token));
          return true;
        case kCloseBracket:
          --s.bracketDepth;
          if (s.bracketDepth < 0) return fail(s, kBadExpression);
          if (s.bracketDepth == 0 && !s.assignment) {
            // The bracket that closes the argument bracket ends the statement.
            if (finishStatement(s)) s.status = StatementStatus::kComplete;
            return false;
          }
          collect(s, std::move(token));
          return true;
        case kModelName:
          if (names_) names_->registerModelVariable(token);
          collect(s, std::move(token));
          return true;
        default:
          collect(s, std::move(token));
          return true;
      }
    case kWantBracket:
      if (token.kind != kOpenBracket) return fail(s, kOpenBracketExpected);
      s.bracketDepth = 1;
      s.parseState = kCollecting;
      return true;
    case kWantEquals:
      if (token.kind != kEquals) return fail(s, kEqualSignExpected);
      s.parseState = kCollecting;
      s.assignment = 1;
      return true;
    case kWantName:
      // Whatever comes is kept; finishStatement checks for exactly one name.
      s.add(ExprTree(std::make_unique<ExprNode>(std::move(token))));
      return true;
  }
  return fail(s, kParseError);
}

bool StatementParser::finishStatement(Statement& s) {
  if (s.parseState == kWantBracket || s.parseState == kWantEquals) {
    return fail(s, kIncompleteStatement);
  }
  if (s.parseState == kWantName) {
    if (s.expressions.size() != 1 || s.expressions[0].root->token.kind != kIdentifier) {
      return fail(s, kParseError);
    }
  }
  if (s.bracketDepth != 0) return fail(s, kUnmatchedBrackets);
  if (s.parseState == kCollecting) {
    ExprTree tree;
    switch (expression_.finish(&tree)) {
      case ExprError::kEmpty: return fail(s, kEmptyExpression);
      case ExprError::kBad: return fail(s, kBadExpression);
      case ExprError::kNone: break;
    }
    // A check-only compile needs the verdict, not the tree: none was built,
    // which keeps memory to the statements the linker walks.
    if (tree.root) s.add(std::move(tree));
    // A built-in function name cannot head a statement: only command words
    // have a command to run.
    if (s.head.kind == kCallWord && s.head.opCode == kOpFunction) return fail(s, kParseError);
  }
  expression_.clear();
  s.status = StatementStatus::kComplete;
  return true;
}

}  // namespace compiler
